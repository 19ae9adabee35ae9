"""Initial schema: sync sources, their errors and scope mappings, the item queue and its search.

Revision ID: 0001
Revises:
"""

import sqlalchemy as sa
from alembic import op

revision = "0001"
down_revision = None
branch_labels = None
depends_on = None

# Current UTC time in the text form of SQLAlchemy's SQLite DateTime binds
# ("YYYY-MM-DD HH:MM:SS.ffffff"): SQLite's clock has millisecond resolution, '%f' gives
# "SS.sss" and the zeros fill the microseconds. Kept literal here (not imported from the
# models) so this revision stays fixed when the models change.
UTC_NOW = "strftime('%Y-%m-%d %H:%M:%f', 'now') || '000'"

# Every item column but last_update. The stamp trigger fires only on updates that assign
# one of these; a new column must be added here in a later revision.
STAMPED_COLUMNS = (
    'id, sync_source_id, "dataIdentifier", "datasetUUID", "syncPriority", "hasPriority", '
    '"scopeIdentifier", owner, synchronized, attempts, sync_record'
)


def upgrade() -> None:
    op.create_table(
        "feedsets",
        sa.Column("id", sa.Integer(), nullable=False),
        sa.Column("name", sa.String(), nullable=False),
        sa.Column("backend", sa.String(), nullable=False),
        sa.Column("config_data", sa.JSON(), nullable=True),
        sa.Column("default_scope", sa.Uuid(), nullable=True),
        sa.Column(
            "status",
            sa.Enum(
                "SYNCING", "SCANNING", "NO_CREDENTIALS", "STOPPED", "ERROR",
                name="syncsourcestatus", native_enum=False,
            ),
            nullable=False,
        ),
        sa.Column("owner", sa.String(), nullable=True),
        sa.Column("autoassign_scope_mapping", sa.Boolean(), nullable=False),
        sa.Column("items_total", sa.Integer(), nullable=False),
        sa.Column("items_synchronized", sa.Integer(), nullable=False),
        sa.Column("items_failed", sa.Integer(), nullable=False),
        sa.Column("items_unmapped_scope_count", sa.Integer(), nullable=False),
        sa.PrimaryKeyConstraint("id"),
    )
    # Unique: closes the window between the store's name check and its insert.
    op.create_index("ix_feedsets_name", "feedsets", ["name"], unique=True)

    op.create_table(
        "sync_source_errors",
        sa.Column("id", sa.Integer(), nullable=False),
        sa.Column("sync_source_id", sa.Integer(), nullable=False),
        sa.Column("sync_iteration", sa.Integer(), nullable=False),
        sa.Column("log_exception", sa.Text(), nullable=False),
        sa.Column("log_context", sa.Text(), nullable=True),
        sa.Column("log_traceback", sa.Text(), nullable=True),
        sa.Column("viewed", sa.Boolean(), server_default=sa.false(), nullable=False),
        sa.ForeignKeyConstraint(["sync_source_id"], ["feedsets.id"]),
        sa.PrimaryKeyConstraint("id"),
        # Ids are never reused, so the newest record always has the highest id.
        sqlite_autoincrement=True,
    )
    # A source's records, newest first: the index holds the rowid (id) after the source,
    # so it also gives the id order.
    op.create_index(
        "ix_sync_source_errors_sync_source_id", "sync_source_errors", ["sync_source_id"]
    )

    op.create_table(
        "sync_source_scope_mapping",
        sa.Column("id", sa.Integer(), nullable=False),
        sa.Column("sync_source_id", sa.Integer(), nullable=False),
        sa.Column("scope_identifier", sa.String(), nullable=False),
        sa.Column("scope_uuid", sa.Uuid(), nullable=False),
        sa.PrimaryKeyConstraint("id"),
        # One mapping per source and identifier; its index also serves the look-ups.
        sa.UniqueConstraint(
            "sync_source_id", "scope_identifier",
            name="uq_sync_source_scope_mapping_source_identifier",
        ),
        sa.ForeignKeyConstraint(["sync_source_id"], ["feedsets.id"]),
    )

    op.create_table(
        "parcelings",
        sa.Column("id", sa.Integer(), nullable=False),
        sa.Column("sync_source_id", sa.Integer(), nullable=False),
        sa.Column("dataIdentifier", sa.String(), nullable=False),
        sa.Column("datasetUUID", sa.Uuid(), nullable=False),
        sa.Column("syncPriority", sa.Double(), nullable=False),
        sa.Column("hasPriority", sa.Boolean(), nullable=False),
        sa.Column("scopeIdentifier", sa.String(), nullable=True),
        sa.Column("owner", sa.String(), nullable=True),
        sa.Column("synchronized", sa.Boolean(), nullable=False),
        sa.Column("attempts", sa.Integer(), nullable=False),
        sa.Column(
            "last_update", sa.DateTime(), server_default=sa.text(f"({UTC_NOW})"), nullable=False
        ),
        sa.Column("sync_record", sa.JSON(), nullable=True),
        sa.ForeignKeyConstraint(["sync_source_id"], ["feedsets.id"]),
        sa.PrimaryKeyConstraint("id"),
    )
    # Next due item: equality on source, synchronized and attempts, then the index order
    # is the choice order (hasPriority, syncPriority descending; in the retry pass
    # attempts ascending first), so the first row that passes the filters is the answer.
    op.create_index(
        "ix_parcelings_next_item",
        "parcelings",
        [
            "sync_source_id",
            "synchronized",
            "attempts",
            sa.text('"hasPriority" DESC'),
            sa.text('"syncPriority" DESC'),
        ],
    )
    # A source's items in id order (list default sort); also the foreign key's index for
    # the statistics recount, re-queues and deletes by source.
    op.create_index("ix_parcelings_sync_source_id", "parcelings", ["sync_source_id"])
    # Queueing looks known datasets up by identifier, 10000 at a time.
    op.create_index(
        "ix_parcelings_source_data_identifier", "parcelings", ["sync_source_id", "dataIdentifier"]
    )
    # Scope filter of the list, re-queue of an identifier's items, unmapped identifiers.
    op.create_index(
        "ix_parcelings_source_scope_identifier", "parcelings", ["sync_source_id", "scopeIdentifier"]
    )
    # Sorting a source's items by priority (and the source's highest-priority item),
    # by last update and by attempts without sorting a million rows per page.
    op.create_index(
        "ix_parcelings_source_sync_priority", "parcelings", ["sync_source_id", "syncPriority"]
    )
    op.create_index(
        "ix_parcelings_source_last_update", "parcelings", ["sync_source_id", "last_update"]
    )
    op.create_index("ix_parcelings_source_attempts", "parcelings", ["sync_source_id", "attempts"])

    # last_update moves on every update, including bulk ones and updates that assign no
    # other column (UPDATE ... SET id = id). The trigger's own UPDATE assigns only
    # last_update, which is not in its UPDATE OF list, so it cannot fire itself again and
    # terminates whether recursive_triggers is on or off. An update that sets last_update
    # itself (the ORM's onupdate, or an explicit value) changes it and is left alone.
    op.execute(
        f"""
        CREATE TRIGGER parcelings_last_update AFTER UPDATE OF {STAMPED_COLUMNS} ON parcelings
        WHEN NEW.last_update IS OLD.last_update
        BEGIN
            UPDATE parcelings SET last_update = {UTC_NOW} WHERE id = NEW.id;
        END
        """
    )

    # Full-text search over the dataset key (a relative path) and the scope identifier.
    # External content: the text is read from parcelings, not stored twice, and the
    # triggers below keep the index in step row by row, so bulk statements are covered.
    op.execute(
        """
        CREATE VIRTUAL TABLE parcelings_fts USING fts5(
            "dataIdentifier", "scopeIdentifier", content='parcelings', content_rowid='id'
        )
        """
    )
    op.execute(
        """
        CREATE TRIGGER parcelings_fts_insert AFTER INSERT ON parcelings BEGIN
            INSERT INTO parcelings_fts(rowid, "dataIdentifier", "scopeIdentifier")
            VALUES (NEW.id, NEW."dataIdentifier", NEW."scopeIdentifier");
        END
        """
    )
    op.execute(
        """
        CREATE TRIGGER parcelings_fts_delete AFTER DELETE ON parcelings BEGIN
            INSERT INTO parcelings_fts(parcelings_fts, rowid, "dataIdentifier", "scopeIdentifier")
            VALUES ('delete', OLD.id, OLD."dataIdentifier", OLD."scopeIdentifier");
        END
        """
    )
    # Only updates of the indexed text (or of the id) touch the index; the last_update
    # stamp and queue-state changes do not.
    op.execute(
        """
        CREATE TRIGGER parcelings_fts_update
        AFTER UPDATE OF id, "dataIdentifier", "scopeIdentifier" ON parcelings BEGIN
            INSERT INTO parcelings_fts(parcelings_fts, rowid, "dataIdentifier", "scopeIdentifier")
            VALUES ('delete', OLD.id, OLD."dataIdentifier", OLD."scopeIdentifier");
            INSERT INTO parcelings_fts(rowid, "dataIdentifier", "scopeIdentifier")
            VALUES (NEW.id, NEW."dataIdentifier", NEW."scopeIdentifier");
        END
        """
    )


def downgrade() -> None:
    for trigger in (
        "parcelings_fts_update",
        "parcelings_fts_delete",
        "parcelings_fts_insert",
        "parcelings_last_update",
    ):
        op.execute(f"DROP TRIGGER {trigger}")
    op.execute("DROP TABLE parcelings_fts")
    op.drop_table("parcelings")
    op.drop_table("sync_source_scope_mapping")
    op.drop_table("sync_source_errors")
    op.drop_table("feedsets")
