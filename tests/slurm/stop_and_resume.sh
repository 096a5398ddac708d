#!/usr/bin/env bash
# A calibration of the example model as a Slurm job (srun --mpi=pmix, three
# tasks: rank 0 and two workers), cancelled with a plain scancel halfway, then
# resumed with RESUME. Checks that
#   - the stop is graceful: rank 0 says the calibration was stopped, the run
#     marker is gone and the model's tables hold their values;
#   - no workspace is left: neither the job's WD= folder nor .fitmara-work;
#   - no model process outlives the job;
#   - RESUME ends where a calibration without a break ends (PARM_INT, protocol).
#
#   bash tests/slurm/stop_and_resume.sh <builddir>
#
# Needs a running Slurm cluster with the pmix MPI plugin (on a single Debian
# machine, as root: slurm-one-node-start.sh of the shared tools). Exit status
# 77 (skipped) when there is none, 0 when every check held, 1 otherwise.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: bash tests/slurm/stop_and_resume.sh <builddir>" >&2
  exit 2
fi
src_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="$(cd "$1" && pwd)"
fitmara="$build_dir/fitmara"

skip() { echo "stop_and_resume: skipped: $*"; exit 77; }
for tool in sbatch srun scancel squeue sinfo sqlite3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
timeout 10 sinfo -h -o %T 2>/dev/null | grep -q -E 'idle|mix|alloc' || skip "no Slurm node is up"
srun --mpi=list 2>&1 | grep -q pmix || skip "Slurm has no pmix MPI plugin"
[ -x "$fitmara" ] || { echo "stop_and_resume: $fitmara is missing; build first" >&2; exit 1; }

scratch="$(mktemp -d /tmp/fitmara-slurm.XXXXXX)"
failures=0
check() { # check <what> <command...>
  local what="$1"; shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; failures=$((failures + 1)); fi
}
cleanup() {
  [ -n "${job:-}" ] && scancel "$job" 2>/dev/null
  [ "$failures" -eq 0 ] && rm -rf "$scratch"
}
trap cleanup EXIT

# The example in two folders: "one" calibrated without a break, "job" by Slurm.
trace="$scratch/runs.txt"
slow="$scratch/slow"
for name in one job; do
  bash "$src_dir/examples/demo/make_folder.sh" "$build_dir" "$scratch/$name" >/dev/null
done
# While the file "slow" exists, each run of the job takes half a second more,
# so that the cancel comes in the middle of the search.
cat >"$scratch/job/run.sh" <<EOF
#!/bin/sh
echo "\$FITMARA_RUN" >> '$trace'
if [ -e '$slow' ]; then sleep 0.5; fi
exec ./demo_model ./demo.sqlite biomass
EOF
chmod +x "$scratch/job/run.sh"

keys=(RF=run.sh RT=biomass CD=1=1 OB=OBS MO=SIM IX=SITE_ID OV=OBS_VAR EF=RMSE KR=0.000001
      NX=60 PR=0 PV=0 RS_demo)

echo "== A calibration without a break (no MPI)"
(cd "$scratch/one" && "$fitmara" "${keys[@]}" "DB=$scratch/one/demo.sqlite" GO) \
  >"$scratch/one.log" 2>&1 || { echo "the reference run failed:"; tail "$scratch/one.log"; exit 1; }

# The batch script as the documentation gives it: exec srun, so that scancel's
# SIGTERM reaches srun, which passes it on to every task.
write_batch() { # write_batch <file> <extra key>...
  local file="$1"; shift
  {
    echo '#!/bin/bash'
    echo "#SBATCH --ntasks=3"
    echo "#SBATCH --output=$scratch/job-%j.log"
    echo 'set -euo pipefail'
    echo "cd '$scratch/job'"
    printf 'exec srun --mpi=pmix %q' "$fitmara"
    printf ' %q' "${keys[@]}" "DB=$scratch/job/demo.sqlite"
    # WD= names a folder that does not exist yet: the job makes it, and
    # must remove it.
    printf ' WD=%s/node-disk/fitmara-$SLURM_JOB_ID' "$scratch"
    [ $# -eq 0 ] || printf ' %q' "$@"
    echo ' GO'
  } >"$file"
}

job_gone() { ! squeue -h -j "$1" 2>/dev/null | grep -q .; }
wait_gone() { # wait_gone <job> <seconds>
  local i
  for i in $(seq "$2"); do job_gone "$1" && return 0; sleep 1; done
  return 1
}
# Only the models of this scenario (others may run the example meanwhile).
no_model_left() {
  local p
  for p in $(pgrep -x demo_model); do
    case "$(readlink "/proc/$p/cwd")" in "$scratch"/*) return 1 ;; esac
  done
  return 0
}

echo "== The job, cancelled with scancel after 12 model runs"
touch "$slow"
write_batch "$scratch/first.sh"
job=$(sbatch --parsable "$scratch/first.sh") || { echo "sbatch failed"; exit 1; }
# A cluster busy with other jobs may not start it soon: that says nothing of ours.
for _ in $(seq 60); do
  [ "$(squeue -h -j "$job" -o %T 2>/dev/null)" = RUNNING ] && break
  job_gone "$job" && break
  sleep 1
done
if [ "$(squeue -h -j "$job" -o %T 2>/dev/null)" = PENDING ]; then
  scancel "$job"
  job=""
  skip "the job did not start within 60 s (the cluster is busy)"
fi
for _ in $(seq 240); do
  [ "$(cat "$trace" 2>/dev/null | wc -l)" -ge 12 ] && break
  job_gone "$job" && break
  sleep 0.5
done
check "the job was running when cancelled" test "$(cat "$trace" 2>/dev/null | wc -l)" -ge 12 -a -n "$(squeue -h -j "$job")"
cancelled=$(date +%s)
scancel "$job"
check "the job ended within 25 s of scancel (before Slurm's KillWait of SIGKILL)" wait_gone "$job" 25
echo "  (ended $(( $(date +%s) - cancelled )) s after scancel)"
sleep 1
log="$scratch/job-$job.log"
check "rank 0 stopped the calibration gracefully" \
  grep -q "The calibration was stopped before it finished" "$log"
check "the run marker is gone" test ! -e "$scratch/job/demo.sqlite.fitmara-run"
check "the model's tables hold their values" test \
  "$(sqlite3 "$scratch/job/demo.sqlite" 'select group_concat(R_MAX || K_CAP || B0) from growth_par')" = \
  "$(sqlite3 "$scratch/one/demo.sqlite" 'select group_concat(R_MAX || K_CAP || B0) from growth_par')"
check "no workspace is left in WD=, and WD= itself is gone" test ! -e "$scratch/node-disk/fitmara-$job"
check "no .fitmara-work beside the database" test ! -e "$scratch/job/.fitmara-work"
check "no model process is left" no_model_left
first_job=$job

echo "== The same job again with RESUME"
rm -f "$slow"
write_batch "$scratch/again.sh" RESUME
job=$(sbatch --parsable --wait "$scratch/again.sh")
status=$?
check "the resumed job succeeded" test "$status" -eq 0
log="$scratch/job-$job.log"
check "it took up the runs of the cancelled job" \
  grep -q "Resumed from the run journal: " "$scratch/job/Opti_Result.TXT"
parm='select ALIAS, AVAL, ERROR from PARM_INT order by ITEM_IX'
check "PARM_INT ends as without a break" test \
  "$(sqlite3 "$scratch/job/demo.sqlite" "$parm")" = "$(sqlite3 "$scratch/one/demo.sqlite" "$parm")"
# But for the line that says what was resumed and the one that counts the
# parallel runs.
same_protocol() {
  local drop='^(Parallel runs|Resumed from the run journal): '
  test "$(grep -E -v "$drop" "$scratch/job/$1")" = "$(grep -E -v "$drop" "$scratch/one/$1")"
}
for protocol in Opti_Result.TXT RS_demo.txt; do
  check "$protocol is that of the run without a break" same_protocol "$protocol"
done
check "no workspace is left after the finished job" test ! -e "$scratch/node-disk/fitmara-$job"
check "no workspace of the cancelled job is left" test ! -e "$scratch/node-disk/fitmara-$first_job"
job=""

if [ "$failures" -ne 0 ]; then
  echo "stop_and_resume: $failures check(s) failed; the jobs' logs and folders are in $scratch"
  exit 1
fi
echo "stop_and_resume: every check held"
