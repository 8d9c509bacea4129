# Settings of the ZAVAVAD generator (almanac.sh) and its pre-commit gate (install-gate.sh).
# This file is yours to edit: removing the instrumentation keeps it.

# The document's first heading.
ALMANAC_TITLE="ZAVAVAD"
# Top-level names left out of the layout, separated by spaces.
ALMANAC_EXCLUDE=".git"
# The folder whose Markdown files are listed as planning documents.
ALMANAC_DOCUMENTS="docs"
