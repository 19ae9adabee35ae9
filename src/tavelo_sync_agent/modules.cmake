# The agent's extension modules, one per deliverable.
add_agent_module(tavelo_sync_agent.db)
add_agent_module(tavelo_sync_agent.backends.backends)
add_agent_module(tavelo_sync_agent.backends.traitreader)
add_agent_module(tavelo_sync_agent.converters.converters)
add_agent_module(tavelo_sync_agent.crud.feedsets)
add_agent_module(tavelo_sync_agent.turnkit)
add_agent_module(tavelo_sync_agent.run)
add_agent_module(tavelo_sync_agent.CLI.plugforge)
add_agent_module(tavelo_sync_agent.sologuard)
add_agent_module(tavelo_sync_agent.crud.parcelings)
add_agent_module(tavelo_sync_agent.sync.manifests.v1.ledgerhub)
add_agent_module(tavelo_sync_agent.sync.manifests.v1.treewatch)
add_agent_module(tavelo_sync_agent.sync.manifests.v2.mountsweep)
add_agent_module(tavelo_sync_agent.sync.manifests.v2.treeharvest)
add_agent_module(tavelo_sync_agent.sync.dataferry)
# The transfer module is large enough to keep in several translation units.
target_sources(tavelo_sync_agent_sync_dataferry PRIVATE
  src/tavelo_sync_agent/sync/dataferry/dataset.cpp
  src/tavelo_sync_agent/sync/dataferry/versions.cpp
  src/tavelo_sync_agent/sync/dataferry/transfer.cpp
  src/tavelo_sync_agent/sync/dataferry/in_memory.cpp)

# The two plug-in registries share their plumbing.
target_link_libraries(tavelo_sync_agent_backends_backends PRIVATE registry_support)
target_link_libraries(tavelo_sync_agent_converters_converters PRIVATE registry_support)
