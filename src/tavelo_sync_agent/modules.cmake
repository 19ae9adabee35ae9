# The agent's extension modules, one per deliverable.
add_agent_module(tavelo_sync_agent.db)
add_agent_module(tavelo_sync_agent.backends.backends)
add_agent_module(tavelo_sync_agent.backends.traitreader)
add_agent_module(tavelo_sync_agent.converters.converters)
add_agent_module(tavelo_sync_agent.crud.feedsets)
add_agent_module(tavelo_sync_agent.CLI.plugforge)
add_agent_module(tavelo_sync_agent.sologuard)
add_agent_module(tavelo_sync_agent.crud.parcelings)
