# Sourced by the build scripts: sets `jobs`, the number of parallel jobs, from KVR_JOBS (default:
# every core of the machine).
jobs="${KVR_JOBS:-$(nproc)}"
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "KVR_JOBS must be a number of jobs (1 or more), not '$jobs'" >&2
  exit 2
fi
