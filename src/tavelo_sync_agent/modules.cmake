# The agent's extension modules, one per deliverable.
