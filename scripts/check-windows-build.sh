#!/usr/bin/env bash
# The Windows build check: cross-compiles the 15 extension modules for 64-bit
# Windows with MinGW-w64 against CPython 3.11's headers (the machine's own,
# with a Windows pyconfig.h of ours), links each as a .pyd against an import
# library of python311.dll made from the names the modules import, and fails
# if a module does not compile or link, or if a .pyd imports from any DLL but
# python311.dll and the system's own. Nothing is run: no Windows here.
# The build folder is kept, so a rerun recompiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

TARGET=x86_64-w64-mingw32
BUILD=build/windows-x64
PYTHON=${PYTHON:-python3.11}
JOBS=${JOBS:-2}

# ---- Tools: the cross-compiler, and nanobind, CMake and Ninja in .venv
if ! command -v "$TARGET-g++-posix" > /dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++-mingw-w64-x86-64-posix > /dev/null
fi
if [ ! -x .venv/bin/python ]; then
    "$PYTHON" -m venv .venv
fi
if ! .venv/bin/python -c "import nanobind" 2> /dev/null || [ ! -x .venv/bin/cmake ] || [ ! -x .venv/bin/ninja ]; then
    .venv/bin/python -m pip install --quiet "nanobind>=3.1" cmake ninja
fi
PY=.venv/bin/python
NINJA=.venv/bin/ninja
mkdir -p "$BUILD"

# ---- CPython 3.11's headers, with the Windows configuration header
headers="$BUILD/python-include"
if [ ! -f "$headers/Python.h" ]; then
    source_headers=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    grep -q '#define PY_MINOR_VERSION[[:space:]]*11$' "$source_headers/patchlevel.h" ||
        { echo "need CPython 3.11's headers, found $source_headers" >&2; exit 1; }
    rm -rf "$headers"
    cp -rp "$source_headers" "$headers"
fi
cmp -s scripts/windows/pyconfig.h "$headers/pyconfig.h" || cp scripts/windows/pyconfig.h "$headers/pyconfig.h"

# ---- The import library of python311.dll; empty until the objects are built
import_dir="$BUILD/python311"
import_library="$import_dir/libpython311.dll.a"
make_import_library() {  # .def file -> import library, replaced only when it changed
    "$TARGET-dlltool" -d "$1" -D python311.dll -l "$import_dir/new.dll.a"
    if cmp -s "$import_dir/new.dll.a" "$import_library"; then rm "$import_dir/new.dll.a"
    else mv "$import_dir/new.dll.a" "$import_library"; fi
}
mkdir -p "$import_dir"
if [ ! -f "$import_library" ]; then
    printf 'LIBRARY python311.dll\nEXPORTS\n' > "$import_dir/python311.def"
    make_import_library "$import_dir/python311.def"
fi

.venv/bin/cmake -S . -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$NINJA" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/scripts/windows/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PWD/$PY" -DPython_INCLUDE_DIR="$PWD/$headers" \
    -DPython_LIBRARY="$PWD/$import_library" -DCMAKE_MODULE_PATH="$PWD/scripts/windows" \
    -DNB_SUFFIX=.cp311-win_amd64.pyd -DNB_SUFFIX_S=.pyd > "$BUILD/configure.log" ||
    { cat "$BUILD/configure.log"; exit 1; }

# ---- Compile every object, then export from python311.dll what they import
objects=$("$NINJA" -C "$BUILD" -t targets all | sed -n 's/^\(.*\.obj\): .*/\1/p')
# shellcheck disable=SC2086
"$NINJA" -C "$BUILD" -j "$JOBS" $objects
(cd "$BUILD" && find . -name '*.obj' -print0 | xargs -0 "$TARGET-nm" -u) |
    sed -n 's/^ *U \(__imp_\)\{0,1\}\(_\{0,1\}Py[A-Za-z0-9_]*\)$/\2/p' | sort -u > "$import_dir/imported.txt"
{ printf 'LIBRARY python311.dll\nEXPORTS\n'; cat "$import_dir/imported.txt"; } > "$import_dir/python311.def"
make_import_library "$import_dir/python311.def"

# ---- Link the modules and check what each one imports
"$NINJA" -C "$BUILD" -j "$JOBS"

expected=$(grep -c '^add_agent_module(' src/tavelo_sync_agent/modules.cmake)
mapfile -t modules < <(find "$BUILD" -maxdepth 1 -name '*.cp311-win_amd64.pyd' | sort)
status=0
if [ "${#modules[@]}" -ne "$expected" ]; then
    echo "expected $expected modules, built ${#modules[@]}" >&2
    status=1
fi
system_dll='^(kernel32|msvcrt|ucrtbase|api-ms-win-.*|ntdll|advapi32|user32|shell32|ole32|oleaut32|ws2_32|bcrypt)\.dll$'
for module in "${modules[@]}"; do
    name=$(basename "$module" .cp311-win_amd64.pyd)
    table=$("$TARGET-objdump" -p "$module")
    dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<< "$table" | sort -u)
    foreign=$(grep -v -i -x 'python311.dll' <<< "$dlls" | grep -v -i -E "$system_dll" || true)
    if [ -n "$foreign" ]; then
        echo "$name imports from $(tr '\n' ' ' <<< "$foreign")" >&2
        status=1
    fi
    if ! grep -q "[[:space:]]PyInit_$name\$" <<< "$table"; then
        echo "$name does not export PyInit_$name" >&2
        status=1
    fi
    echo "$name.pyd: $(tr '\n' ' ' <<< "$dlls")"
done
[ "$status" -eq 0 ] && echo "Windows x64: ${#modules[@]} modules built; each imports only python311.dll and system DLLs"
exit "$status"
