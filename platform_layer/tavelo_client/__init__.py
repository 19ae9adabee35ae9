"""In-process stand-in for the platform's client library.

It offers only what the agent calls, as plain blocking calls, with controls that tests (and the
launcher) use directly instead of patching:

- ``remote.connection.set_reachable(False)``, or a file ``offline`` in the platform folder:
  every remote call raises the library's connection error (``remote.errors.CONNECTION_ERRORS``);
  ``TAVELO_PLATFORM_LATENCY`` delays every remote call.
- ``remote.endpoints.scope``: ``add_scope``, ``scope_calls()``, ``fail_scope_calls()``, ``clear_scopes``.
- ``settings.user_settings.set_logged_in_user(sub, token)``; ``platform_store.accounts.revoke_token``.
- ``sync.sync_scopes.fail_sync_scopes(error)``.
- ``seed``: ``add_user``, ``add_dataset``, and ``reset_stand_in()`` for a test's start and end.
- ``platform_store.upload_server``: ``start_server()`` / ``stop_server()`` (presigned upload links
  point at the running one; without it the link call raises a connection error; it runs in a
  child process, or with ``in_thread=True`` in a thread for tests that patch it), and on the
  server ``break_next_upload(after_bytes)``.
- ``platform_store.transfer``: ``drop_dataset``, ``read_version`` (status, md5, content-aware
  checksum), ``read_version_bytes``; ``local.dao.dataset.dao_dataset.delete`` drops a local one.

The platform's own side lives in ``platform_store`` (see there); the client's local database in
``local``.
"""
