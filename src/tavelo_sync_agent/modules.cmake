# The agent's extension modules, one per deliverable.
add_agent_module(tavelo_sync_agent.db)
add_agent_module(tavelo_sync_agent.backends.backends)
add_agent_module(tavelo_sync_agent.backends.traitreader)
add_agent_module(tavelo_sync_agent.converters.converters)
add_agent_module(tavelo_sync_agent.crud.feedsets)

# The two plug-in registries share their plumbing.
target_link_libraries(tavelo_sync_agent_backends_backends PRIVATE registry_support)
target_link_libraries(tavelo_sync_agent_converters_converters PRIVATE registry_support)
