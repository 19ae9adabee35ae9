"""Item counts per source and scope identifier, kept in step with the items by triggers.

The statistics recount runs after every item the runner handles; reading the kept counts
instead of every item of the source keeps its cost independent of the queue's length.

Revision ID: 0004
Revises: 0003
"""

import sqlalchemy as sa
from alembic import op

revision = "0004"
down_revision = "0003"
branch_labels = None
depends_on = None

# The key of an item's counts row. An empty text is an identifier of its own, so a null
# identifier is told apart by the flag, not by a stand-in text.
KEY_COLUMNS = "sync_source_id, has_scope_identifier, scope_identifier"


def key_values(row: str) -> str:
    return f'{row}.sync_source_id, {row}."scopeIdentifier" IS NOT NULL, coalesce({row}."scopeIdentifier", \'\')'


# The same conditions as the statistics: synchronised is `synchronized` true; failed is
# not synchronised with at least one attempt. Each is 1 or 0.
def synchronized(row: str) -> str:
    return f"({row}.synchronized = 1)"


def failed(row: str) -> str:
    return f"({row}.synchronized = 0 AND {row}.attempts > 0)"


def add_item(row: str) -> str:
    return f"""
        INSERT INTO sync_item_counts ({KEY_COLUMNS}, total, synchronized, failed)
        VALUES ({key_values(row)}, 1, {synchronized(row)}, {failed(row)})
        ON CONFLICT ({KEY_COLUMNS}) DO UPDATE SET
            total = total + 1,
            synchronized = synchronized + excluded.synchronized,
            failed = failed + excluded.failed;
    """


def remove_item(row: str) -> str:
    return f"""
        UPDATE sync_item_counts SET
            total = total - 1,
            synchronized = synchronized - {synchronized(row)},
            failed = failed - {failed(row)}
        WHERE ({KEY_COLUMNS}) = ({key_values(row)});
    """


def upgrade() -> None:
    op.create_table(
        "sync_item_counts",
        sa.Column("sync_source_id", sa.Integer(), nullable=False),
        sa.Column("has_scope_identifier", sa.Boolean(), nullable=False),
        sa.Column("scope_identifier", sa.String(), nullable=False),
        sa.Column("total", sa.Integer(), nullable=False),
        sa.Column("synchronized", sa.Integer(), nullable=False),
        sa.Column("failed", sa.Integer(), nullable=False),
        sa.PrimaryKeyConstraint("sync_source_id", "has_scope_identifier", "scope_identifier"),
        # The primary key is the only look-up; without a rowid the rows live in its index.
        sqlite_with_rowid=False,
    )
    # The items already queued.
    op.execute(
        f"""
        INSERT INTO sync_item_counts ({KEY_COLUMNS}, total, synchronized, failed)
        SELECT {key_values('parcelings')}, count(*), sum({synchronized('parcelings')}),
               sum({failed('parcelings')})
        FROM parcelings
        GROUP BY {key_values('parcelings')}
        """
    )
    op.execute(f"CREATE TRIGGER sync_item_counts_insert AFTER INSERT ON parcelings BEGIN {add_item('NEW')} END")
    op.execute(f"CREATE TRIGGER sync_item_counts_delete AFTER DELETE ON parcelings BEGIN {remove_item('OLD')} END")
    # Only changes that move an item between counts touch them: the last_update stamp, the
    # sync record and re-queues of items that were waiting already cost one comparison.
    op.execute(
        f"""
        CREATE TRIGGER sync_item_counts_update
        AFTER UPDATE OF sync_source_id, "scopeIdentifier", synchronized, attempts ON parcelings
        WHEN OLD.sync_source_id IS NOT NEW.sync_source_id
            OR OLD."scopeIdentifier" IS NOT NEW."scopeIdentifier"
            OR {synchronized('OLD')} IS NOT {synchronized('NEW')}
            OR {failed('OLD')} IS NOT {failed('NEW')}
        BEGIN
            {remove_item('OLD')}
            {add_item('NEW')}
        END
        """
    )


def downgrade() -> None:
    for trigger in ("sync_item_counts_update", "sync_item_counts_delete", "sync_item_counts_insert"):
        op.execute(f"DROP TRIGGER {trigger}")
    op.drop_table("sync_item_counts")
