#!/bin/bash
# One task of an array job: part K of N of a batch's list, on a node of its
# own with all its cores, its report beside the others'.
#
#   sbatch --array=1-N korvane-array.sbatch LIST REPORTS [korvane-run options]
#
# LIST is the batch's list (a map a line: INPUT OUTPUT [options]), on a file
# system every node sees, as are the inputs and outputs. Each task writes
# REPORTS/part-K.json. Submitting the same array again makes only what is
# left: a map up to date is skipped. Then merge the reports:
#
#   sbatch --dependency=afterany:ARRAY_JOB_ID korvane-merge.sbatch LIST REPORTS
#
#SBATCH --job-name=korvane
#SBATCH --nodes=1
#SBATCH --ntasks=1
#SBATCH --exclusive
#SBATCH --output=korvane-%A_%a.log
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: sbatch --array=1-N $0 LIST REPORTS [korvane-run options]" >&2
  exit 2
fi
list=$1
reports=$2
shift 2
# Tasks 1..N of --array=1-N (any first number: the part counts from it).
part=$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN + 1))
parts=$((SLURM_ARRAY_TASK_MAX - SLURM_ARRAY_TASK_MIN + 1))
mkdir -p "$reports"
exec "${KORVANE_RUN:-korvane-run}" "$@" --part "$part/$parts" --batch "$list" \
  --report "$reports/part-$part.json"
