"""In-process stand-in for the platform's client library.

It offers only what the agent calls, with module-level state that tests set directly
(logged-in user, known scopes) instead of patching.
"""
