"""The platform's own side, as the stand-in keeps it: what a real server would hold.

Everything lives in one folder, ``get_platform_dir()`` (``TAVELO_PLATFORM_DIR``, default
``platform`` in the shared-data folder): the SQLite file ``platform.db`` and, beside it, what
else the platform stores (file contents). Another process - a second agent, a test driving the
agent as a subprocess, a user with the ``sqlite3`` tool - opens the same folder and sees the
same platform.

- ``database``: ``PlatformBase`` and ``platform_session()``, a plain ``with`` block
  (commit on a normal end, rollback on error); tables are created on the first session.
  ``platform_reading()`` / ``platform_writing()`` give a plain connection for the hot calls.
- ``tables``: every table of ``platform.db``. Add new ones there (or in a module imported
  from there) on ``PlatformBase``: the dataset and file records of the transfer endpoints,
  for one, with the endpoints in ``tavelo_client.remote.endpoints`` and an upload server in
  a module of this package.
- ``accounts``: users and their API tokens as the platform issued them.
- ``transfer``: dataset records and file versions (tables ``datasets`` and ``files``), each
  secured version's bytes in ``files/<file uuid>/<version id>`` beside ``platform.db``.
- ``upload_server``: the upload server that presigned links point at, in a process of its own;
  ``upload_links``: how those links are signed (key ``upload.key`` in the platform folder);
  ``blobs``: where the stored bytes lie.

Remote endpoints call ``tavelo_client.remote.connection.ensure_reachable()`` before they touch
the store: while the platform is offline (``set_reachable(False)``, or a file ``offline`` in the
platform folder) they raise the library's connection error, and ``TAVELO_PLATFORM_LATENCY``
delays them.
"""
