import os
import sys
from pathlib import Path

# Extension modules built only for the tests (see tests/native) live in the
# build folder, never in the installed package.
TEST_MODULES = Path(os.environ.get("TAVELO_TEST_MODULES", Path(__file__).parent.parent / "build" / "tests-native"))
sys.path.insert(0, str(TEST_MODULES))
