// Everything a module needs to expose C++ coroutines to Python's asyncio.
#pragma once

#include "async_gen.hpp"
#include "async_with.hpp"
#include "builtins.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "compare.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "gil.hpp"
#include "local.hpp"
#include "logger.hpp"
#include "module_entry.hpp"
#include "module_globals.hpp"
#include "signature.hpp"
#include "task.hpp"
#include "with_block.hpp"
