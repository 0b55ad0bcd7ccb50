"""python -m vorn: the vorn command line."""

import sys

from vorn.cli import main

sys.exit(main())
