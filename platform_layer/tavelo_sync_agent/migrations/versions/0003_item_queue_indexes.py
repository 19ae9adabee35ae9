"""Item queue indexes: one row per dataset of a source, and the retry walk inside the index.

Revision ID: 0003
Revises: 0002
"""

import sqlalchemy as sa
from alembic import op

revision = "0003"
down_revision = "0002"
branch_labels = None
depends_on = None

NEXT_ITEM_COLUMNS = [
    "sync_source_id",
    "synchronized",
    "attempts",
    sa.text('"hasPriority" DESC'),
    sa.text('"syncPriority" DESC'),
]


def upgrade() -> None:
    # One row per dataset and source: a second row would be uploaded under a second
    # dataset UUID, and re-queues would reach only one of the two.
    op.drop_index("ix_parcelings_source_data_identifier", table_name="parcelings")
    op.create_index(
        "ix_parcelings_source_data_identifier",
        "parcelings",
        ["sync_source_id", "dataIdentifier"],
        unique=True,
    )
    # With last_update last, the retry pass tests each not-yet-due item's window inside
    # the index instead of reading its row from the table.
    op.drop_index("ix_parcelings_next_item", table_name="parcelings")
    op.create_index("ix_parcelings_next_item", "parcelings", [*NEXT_ITEM_COLUMNS, "last_update"])


def downgrade() -> None:
    op.drop_index("ix_parcelings_next_item", table_name="parcelings")
    op.create_index("ix_parcelings_next_item", "parcelings", NEXT_ITEM_COLUMNS)
    op.drop_index("ix_parcelings_source_data_identifier", table_name="parcelings")
    op.create_index(
        "ix_parcelings_source_data_identifier", "parcelings", ["sync_source_id", "dataIdentifier"]
    )
