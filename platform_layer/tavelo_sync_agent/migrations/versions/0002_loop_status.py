"""Loop status: the status of the sync loop with its iteration counter, and its error records.

Revision ID: 0002
Revises: 0001
"""

import sqlalchemy as sa
from alembic import op

revision = "0002"
down_revision = "0001"
branch_labels = None
depends_on = None


def upgrade() -> None:
    op.create_table(
        "sync_status",
        sa.Column("id", sa.Integer(), nullable=False),
        sa.Column(
            "status",
            sa.Enum("RUNNING", "NO_CONNECTION", "ERROR", "STOPPED", name="syncloopstatus", native_enum=False),
            nullable=False,
        ),
        sa.Column("sync_iteration", sa.Integer(), nullable=False),
        sa.PrimaryKeyConstraint("id"),
        # One status for the one loop: the store reads and upserts this row only.
        sa.CheckConstraint("id = 1", name="ck_sync_status_single_row"),
    )
    op.create_table(
        "sync_status_errors",
        sa.Column("id", sa.Integer(), nullable=False),
        sa.Column("sync_iteration", sa.Integer(), nullable=True),
        sa.Column("log_exception", sa.Text(), nullable=False),
        sa.Column("log_context", sa.Text(), nullable=True),
        sa.Column("log_traceback", sa.Text(), nullable=True),
        sa.Column("viewed", sa.Boolean(), server_default=sa.false(), nullable=False),
        sa.PrimaryKeyConstraint("id"),
        # Ids are never reused, so the newest record always has the highest id.
        sqlite_autoincrement=True,
    )


def downgrade() -> None:
    op.drop_table("sync_status_errors")
    op.drop_table("sync_status")
