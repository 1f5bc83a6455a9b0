#!/usr/bin/env bash
# redfinch-mpi against redfinch: every case runs once on a single process and then on 1, 2, 3, 4
# and 7 ranks, each in a fresh folder, and every byte must match: standard output, standard error,
# exit status, test.txt and the files the mode writes. Exits 77 (skipped) when the MPI binary or
# its launcher is missing.
#   mpi_e2e.sh <redfinch> <redfinch-mpi> <examples folder>
set -uo pipefail
single=$(realpath "$1")
cluster=$(realpath -m "$2")
examples=$(realpath "$3")
[ -x "$cluster" ] || { echo "no $cluster: skipped"; exit 77; }

# The launcher of the MPI the binary was built with.
if ldd "$cluster" | grep -q libmpich; then
  command -v mpiexec.mpich > /dev/null || { echo "no mpiexec.mpich: skipped"; exit 77; }
  launch() { local n=$1; shift; mpiexec.mpich -n "$n" "$@"; }
else
  command -v mpirun.openmpi > /dev/null || { echo "no mpirun.openmpi: skipped"; exit 77; }
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  # Shared memory across the ranks of one machine; the last launch of each case uses TCP alone,
  # as ranks on two machines would.
  launch() {
    local n=$1; shift
    if [ "$n" = 7 ]; then
      mpirun.openmpi -q --oversubscribe --mca btl self,tcp -np "$n" "$@"
    else
      mpirun.openmpi -q --oversubscribe -np "$n" "$@"
    fi
  }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data"

# The inputs: the example file; one whose only fault sits on the last line, where the last rank
# reads; one with two faults of different kinds, the first inside cross-validation's fold 0 for
# few folds and outside it for more; one whose fault is on its second line; the example sorted by
# label, whose first and last folds hold one class; fewer lines than ranks; CR LF line ends; a
# test file of one class; sixty lines of alternating classes, whose 12 folds of five lines outnumber
# any rank's lines and cross from one rank's lines into the next; a model made by the single run,
# and a broken one.
cp "$examples/example.txt" "$data/example.txt"
{ cat "$examples/example.txt"; printf '1 4:1 -3:1\n'; } > "$data/fault_last.txt"
{ head -n 700 "$examples/example.txt"; printf '2 1:1\n'; sed -n 701,2900p "$examples/example.txt";
  printf '1 -5:1\n'; tail -n 100 "$examples/example.txt"; } > "$data/faults.txt"
{ printf -- '-1 4:1\n7 2:1\n'; cat "$examples/example.txt"; } > "$data/fault_first.txt"
sort "$examples/example.txt" > "$data/sorted.txt"
printf '1 1:1 2:1\n-1 2:1 3:1\n' > "$data/two_lines.txt"
grep '^1 ' "$examples/example.txt" | head -n 500 > "$data/one_class.txt"
paste -d '\n' <(grep '^1 ' "$examples/example.txt" | head -n 30) \
  <(grep '^-1 ' "$examples/example.txt" | head -n 30) > "$data/alternating.txt"
printf '1 0:1 1:1\r\n-1 1:1 5:1\r\n1 0:1 7:1\n-1 3:1' > "$data/crlf.txt"
(cd "$data" && "$single" --train -tr example.txt -m example.model -q && rm -f test.txt) || exit 1
printf 'this is no model\n' > "$data/broken.model"
: > "$data/empty.txt"
head -n 1 "$examples/example.txt" > "$data/one_line.txt"

# Each case: its arguments, run in a folder holding a copy of the inputs.
cases=(
  "--train -tr example.txt -m out.model"
  "--train -tr example.txt -q"
  "--train -tr fault_last.txt -m out.model"
  "--train -tr faults.txt -m out.model"
  "--train -tr two_lines.txt -m out.model"
  "--train -tr crlf.txt -m out.model"
  "--train -tr missing.txt"
  "--train -tr empty.txt -m out.model"
  "--predict -te example.txt -m example.model -o out.scores"
  "--predict -te example.txt -m example.model -o out.scores -q"
  "--predict -te example.txt -m example.model -o /dev/stdout"
  "--predict -te two_lines.txt -m example.model -o out.scores"
  "--predict -te crlf.txt -m example.model -o out.scores"
  "--predict -te one_class.txt -m example.model -o out.scores"
  "--predict -te example.txt -m broken.model -o out.scores"
  "--predict -te missing.txt -m example.model -o out.scores"
  "--traintest -tr example.txt -o out.scores"
  "--traintest -tr example.txt -o out.scores -q"
  "--traintest -tr faults.txt -te example.txt -o out.scores -q"
  "--traintest -tr example.txt -te crlf.txt -o out.scores"
  "--traintest -tr example.txt -te one_class.txt -o out.scores"
  "--traintest -tr example.txt -te missing.txt -o out.scores"
  "--traintest -tr two_lines.txt -o out.scores"
  "--traintest -tr fault_last.txt -o out.scores -q"
  "--traintest -tr example.txt -m out.model -o out.scores"
  "--traintest -tr example.txt -te two_lines.txt -m out.model -o out.scores -q"
  "--traintest -tr one_line.txt -m out.model -o out.scores"
  "--traintest -tr empty.txt -te example.txt -o out.scores"
  "--tarin -tr example.txt -v 3 --seed 4 x"
  "--cv -tr example.txt -v 2"
  "--cv -tr example.txt -v 10"
  "-tr example.txt -v 5 -q"
  "--cv -tr example.txt -v"
  "--cv -tr faults.txt -v 4"
  "--cv -tr faults.txt -v 10 -q"
  "--cv -tr fault_first.txt -v 3"
  "--cv -tr sorted.txt -v 3"
  "--cv -tr two_lines.txt -v 3"
  "--cv -tr crlf.txt -v 2"
  "--cv -tr alternating.txt -v 12"
  "--help"
)

# Runs a case in a fresh folder, which ends up holding the files it wrote, test.txt, and the
# standard output, standard error and exit status as .stdout, .stderr and .status.
run_case() {
  local folder=$1; shift
  rm -rf "$folder"; mkdir -p "$folder"
  cp "$data"/* "$folder"/
  # Standard output is a pipe, as mpirun's is, so that "-o /dev/stdout" writes into it alike.
  (cd "$folder" && { "$@" 2> .stderr < /dev/null; echo $? > .status; } | cat > .stdout)
}

failures=0
for c in "${cases[@]}"; do
  read -r -a args <<< "$c"
  run_case "$work/single/run" "$single" "${args[@]}"
  for n in 1 2 3 4 7; do
    run_case "$work/n$n/run" launch "$n" "$cluster" "${args[@]}"
    if ! diff -r "$work/single/run" "$work/n$n/run" > "$work/diff" 2>&1; then
      echo "FAIL: $n ranks: redfinch $c"
      head -n 20 "$work/diff"
      failures=$((failures + 1))
    fi
  done
  echo "ok: redfinch $c ($(cat "$work/single/run/.status"))"
done
# A file that begins with a zstd skippable frame (as every file pzstd writes does) is compressed,
# and refused as every compressed file is.
folder=$work/skippable
mkdir -p "$folder"
{ printf 'P*M\030\000\000\000\000'; cat "$examples/example.txt"; } > "$folder/skippable.zst"
(cd "$folder" && launch 2 "$cluster" --train -tr skippable.zst 2> .stderr > /dev/null < /dev/null)
expected="Error:Couldn't read file (skippable.zst): redfinch-mpi reads data files in runs of bytes, \
and a compressed file can only be read from its start."
if [ "$(cat "$folder/.stderr")" != "$expected" ]; then
  echo "FAIL: a skippable frame first: $(cat "$folder/.stderr")"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures runs differ"; exit 1; }
