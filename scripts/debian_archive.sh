# Sourced by the scripts that fetch from the Debian archive (bootstrap.sh,
# debian13_check.sh): debian_archive_uri prints the archive this machine's
# apt sources name.

# The Debian archive this machine's apt already uses: the first enabled entry
# of its sources (one-line .list files and deb822 .sources files, in apt's
# order) whose suite is this release's own or a Debian alias (bookworm,
# bookworm-updates, stable, ...). Security archives and third-party
# repositories are skipped.
debian_archive_uri() {
  local codename list parts file
  codename=$( (. /etc/os-release && echo "${VERSION_CODENAME:-}") 2>/dev/null || true)
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  {
    if [[ -f "$list" ]]; then one_line_sources < "$list"; fi
    for file in "$parts"/*; do
      case "$file" in
        *.list) one_line_sources < "$file" ;;
        *.sources) deb822_sources < "$file" ;;
      esac
    done
  } | awk -v codename="$codename" '
    { split($2, part, "-") }
    uri == "" && part[1] != "" && (part[1] == codename || part[1] ~ /^(oldstable|stable|testing|unstable|sid)$/) &&
      part[2] != "security" && $1 !~ /security/ { uri = $1 }
    END { if (uri != "") print uri }'
}

# "URI SUITE" per entry of a one-line sources file:
# deb [options] URI SUITE COMPONENT...
one_line_sources() {
  awk '{ sub(/#.*/, "") }
    $1 == "deb" || $1 == "deb-src" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if (i + 1 <= NF) print $i, $(i + 1)
    }'
}

# "URI SUITE" per suite of each enabled stanza of a deb822 sources file
# (Types, URIs, Suites, Enabled; continuation lines start with blanks).
deb822_sources() {
  awk '
    function flush(   n, t, u, s, j, deb) {
      n = split(types, t, " ")
      for (j = 1; j <= n; j++) if (t[j] == "deb" || t[j] == "deb-src") deb = 1
      if (deb && tolower(enabled) != "no" && split(uris, u, " ") > 0) {
        n = split(suites, s, " ")
        for (j = 1; j <= n; j++) print u[1], s[j]
      }
      types = uris = suites = enabled = field = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ {
      if (field == "types") types = types " " $0
      else if (field == "uris") uris = uris " " $0
      else if (field == "suites") suites = suites " " $0
      next
    }
    {
      colon = index($0, ":")
      field = tolower(substr($0, 1, colon - 1))
      value = substr($0, colon + 1)
      if (field == "types") types = value
      else if (field == "uris") uris = value
      else if (field == "suites") suites = value
      else if (field == "enabled") { enabled = value; gsub(/[ \t]/, "", enabled) }
    }
    END { flush() }'
}
