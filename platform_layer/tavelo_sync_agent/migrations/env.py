"""Migration environment.

The database start-up hands over an open connection, already inside its transaction, in
``config.attributes["connection"]``; there is no ini file and no database address, so the
environment neither opens a connection nor configures logging (the host owns logging).
"""

from alembic import context

from tavelo_sync_agent.models import Base

connection = context.config.attributes.get("connection")
if connection is None or context.is_offline_mode():
    raise RuntimeError(
        "Migrations run only on a connection passed in config.attributes['connection']"
    )

# pysqlite begins a transaction only before data changes, so DDL would commit statement
# by statement and a failed upgrade would leave a half-built schema that every later
# attempt trips over. An explicit BEGIN puts the whole upgrade into the caller's
# transaction, which commits or rolls it back as one. IMMEDIATE takes the write lock before
# the version is read: an agent started at the same moment waits for the other's upgrade,
# as any writer waits, and then finds the schema current. (A transaction that read first
# could not write once the other had committed: SQLite refuses it at once.)
if connection.dialect.driver == "pysqlite" and not connection.connection.driver_connection.in_transaction:
    connection.exec_driver_sql("BEGIN IMMEDIATE")

context.configure(connection=connection, target_metadata=Base.metadata)

# On a connection that is already in a transaction this joins it, and the caller's
# transaction block commits or rolls back the whole upgrade.
with context.begin_transaction():
    context.run_migrations()
