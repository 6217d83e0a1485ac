# --help and --version for the project's scripts, the way its programs
# answer them (lib/program_info.h): --help or -h anywhere prints the usage,
# else --version anywhere prints "NAME VERSION"; both on standard output, and
# the script then ends with 0 before it has done anything. Sourced, not run.
#
#   . "$root/scripts/program-info.sh"
#   answer_program_info NAME "$usage" "$@"

# The project's one version, from project() in the top CMakeLists.txt.
project_version() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  sed -n 's/^project(drennik VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt"
}

answer_program_info() {
  local name=$1 usage=$2 arg version=
  shift 2
  for arg in "$@"; do
    case "$arg" in
      --help|-h) printf '%s\n' "$usage"; exit 0 ;;
      --version) version=1 ;;
    esac
  done
  if [ -n "$version" ]; then
    printf '%s %s\n' "$name" "$(project_version)"
    exit 0
  fi
}
