"""`python -m ambrel`: the `ambrel` command."""

from ambrel.cli import main

raise SystemExit(main())
