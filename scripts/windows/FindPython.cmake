# Python as the cross-build sees it: the target is CPython 3.11 on 64-bit
# Windows, known only by its headers (Python_INCLUDE_DIR) and an import
# library of python311.dll (Python_LIBRARY); the interpreter that runs build
# steps is the build machine's own (Python_EXECUTABLE). CMake's own FindPython
# would take the build machine's link settings for the target's.
foreach(required Python_EXECUTABLE Python_INCLUDE_DIR Python_LIBRARY)
  if(NOT ${required})
    message(FATAL_ERROR "The Windows cross-build needs ${required}")
  endif()
endforeach()

set(Python_FOUND TRUE)
set(Python_Interpreter_FOUND TRUE)
set(Python_Development.Module_FOUND TRUE)
set(Python_VERSION 3.11)
set(Python_VERSION_MAJOR 3)
set(Python_VERSION_MINOR 11)
set(Python_INTERPRETER_ID Python)
set(Python_INCLUDE_DIRS "${Python_INCLUDE_DIR}")
set(Python_LIBRARIES "${Python_LIBRARY}")

if(NOT TARGET Python::Interpreter)
  add_executable(Python::Interpreter IMPORTED)
  set_target_properties(Python::Interpreter PROPERTIES IMPORTED_LOCATION "${Python_EXECUTABLE}")
endif()
if(NOT TARGET Python::Module)
  add_library(Python::Module UNKNOWN IMPORTED)
  set_target_properties(Python::Module PROPERTIES
    IMPORTED_LOCATION "${Python_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Python_INCLUDE_DIR}")
endif()
