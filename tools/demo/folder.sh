# The demo's folder named by ZELVIK_DEMO_DIR must be missing or an empty folder; sourced by
# scripts/demo and tools/demo/run, which check it before anything is installed or built.
zelvik_demo_folder_usable() {
  local folder=${ZELVIK_DEMO_DIR:-}
  [ -z "$folder" ] && return 0
  if [ -e "$folder" ] && { [ ! -d "$folder" ] || [ -n "$(ls -A "$folder")" ]; }; then
    echo "ZELVIK_DEMO_DIR $folder is not an empty folder" >&2
    return 1
  fi
  return 0
}
