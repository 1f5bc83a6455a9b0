#!/usr/bin/env bash
# redfinch-mpi against redfinch: every case runs once on a single process and then on 1, 2, 3, 4
# and 7 ranks, each in a fresh folder, and every byte must match: standard output, standard error,
# exit status, test.txt and the files the mode writes. Then the inputs that only redfinch-mpi
# refuses: standard input, pipes and FIFOs, and ranks that see different files under one name.
# Exits 77 (skipped) when the MPI binary or its launcher is missing.
#   mpi_e2e.sh <redfinch> <redfinch-mpi> <examples folder>
set -uo pipefail
single=$(realpath "$1")
cluster=$(realpath -m "$2")
examples=$(realpath "$3")
[ -x "$cluster" ] || { echo "no $cluster: skipped"; exit 77; }

# The launcher of the MPI the binary was built with; a run that hangs (a rank waiting for a FIFO's
# writer) is ended after two minutes.
if ldd "$cluster" | grep -q libmpich; then
  command -v mpiexec.mpich > /dev/null || { echo "no mpiexec.mpich: skipped"; exit 77; }
  launch() { local n=$1; shift; timeout 120 mpiexec.mpich -n "$n" "$@"; }
  # One rank in each folder named before "--", all running what follows it.
  launch_in() {
    local folders=() apps=()
    while [ "$1" != -- ]; do folders+=("$1"); shift; done
    shift
    for f in "${folders[@]}"; do apps+=(-n 1 -wdir "$f" "$@" :); done
    timeout 120 mpiexec.mpich "${apps[@]:0:${#apps[@]}-1}"
  }
else
  command -v mpirun.openmpi > /dev/null || { echo "no mpirun.openmpi: skipped"; exit 77; }
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  # Shared memory across the ranks of one machine; the last launch of each case uses TCP alone,
  # as ranks on two machines would.
  launch() {
    local n=$1; shift
    if [ "$n" = 7 ]; then
      timeout 120 mpirun.openmpi -q --oversubscribe --mca btl self,tcp -np "$n" "$@"
    else
      timeout 120 mpirun.openmpi -q --oversubscribe -np "$n" "$@"
    fi
  }
  launch_in() {
    local folders=() apps=()
    while [ "$1" != -- ]; do folders+=("$1"); shift; done
    shift
    for f in "${folders[@]}"; do apps+=(-np 1 --wdir "$f" "$@" :); done
    timeout 120 mpirun.openmpi -q --oversubscribe "${apps[@]:0:${#apps[@]}-1}"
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
# and a broken one; the example with its classes written 0 and 1, and that file with a label of 2
# on its last line.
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
(cd "$data" && "$single" --train -tr example.txt -m example.model -q &&
  "$single" --train -tr example.txt -m example.model.zst -q && rm -f test.txt) || exit 1
printf 'this is no model\n' > "$data/broken.model"
: > "$data/empty.txt"
sed 's/^-1 /0 /' "$examples/example.txt" > "$data/example01.txt"
{ cat "$data/example01.txt"; printf '2 4:1\n'; } > "$data/fault01_last.txt"
head -n 1 "$examples/example.txt" > "$data/one_line.txt"

# Each case: its arguments, run in a folder holding a copy of the inputs.
cases=(
  "--train -tr example.txt -m out.model"
  "--train -tr example.txt -m out.model.zst"
  "--train -tr example.txt -q"
  "--train -tr fault_last.txt -m out.model"
  "--train -tr faults.txt -m out.model"
  "--train -tr two_lines.txt -m out.model"
  "--train -tr crlf.txt -m out.model"
  "--train -tr missing.txt"
  "--train -tr example.txt -m example.txt"
  "--train -tr empty.txt -m out.model"
  "--predict -te example.txt -m example.model -o out.scores"
  "--predict -te example.txt -m example.model -o out.scores -q"
  "--predict -te example.txt -m example.model.zst -o out.scores -q"
  "--predict -te example.txt -m example.model -o /dev/stdout"
  "--predict -te two_lines.txt -m example.model -o out.scores"
  "--predict -te crlf.txt -m example.model -o out.scores"
  "--predict -te one_class.txt -m example.model -o out.scores"
  "--predict -te example.txt -m broken.model -o out.scores"
  "--predict -te missing.txt -m example.model -o out.scores"
  "--predict -te example.txt -m example.model -o example.model"
  "--predict -te example.txt -m example.model -o test.txt"
  "--inspect -m example.model --top 5"
  "--traintest -tr example.txt -o out.scores"
  "--traintest -tr example.txt -o out.scores -q"
  "--traintest -tr faults.txt -te example.txt -o out.scores -q"
  "--traintest -tr example.txt -te crlf.txt -o out.scores"
  "--traintest -tr example.txt -te one_class.txt -o out.scores"
  "--traintest -tr example.txt -te missing.txt -o out.scores"
  "--traintest -tr example.txt -te crlf.txt -o crlf.txt"
  "--traintest -tr two_lines.txt -o out.scores"
  "--traintest -tr fault_last.txt -o out.scores -q"
  "--traintest -tr example.txt -m out.model -o out.scores"
  "--traintest -tr example.txt -m out.model.gz -o out.scores"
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
  "--train -tr example01.txt -m out.model --labels 01"
  "--train -tr example.txt -m out.model --labels 01"
  "--predict -te example01.txt -m example.model -o out.scores --labels 01"
  "--predict -te fault01_last.txt -m example.model -o out.scores --labels 01"
  "--predict -te example01.txt -m example.model -o out.scores -q --labels 01 --roc out.roc"
  "--predict -te example.txt -m example.model -o out.scores --roc out.roc"
  "--predict -te alternating.txt -m example.model -o out.scores --roc out.svg"
  "--predict -te one_class.txt -m example.model -o out.scores --roc out.roc"
  "--traintest -tr example01.txt -o out.scores --labels 01"
  "--traintest -tr example01.txt -te fault01_last.txt -o out.scores --labels 01"
  "--traintest -tr example.txt -o out.scores --roc out.roc"
  "--traintest -tr example.txt -te two_lines.txt -o out.scores -q --roc out.svg"
  "--cv -tr example01.txt -v 3 --labels 01"
  "--cv -tr fault01_last.txt -v 4 --labels 01"
  "--cv -tr example.txt -v 4 --roc out.roc"
  "--cv -tr alternating.txt -v 12 --roc out.svg"
  "--cv -tr example01.txt -v 5 -q --labels 01 --roc out.roc"
  "--cv -tr sorted.txt -v 3 --stratify"
  "--cv -tr sorted.txt -v 5 --stratify --seed 7 --roc out.roc"
  "--cv -tr example.txt -v 10 --stratify -q"
  "--cv -tr faults.txt -v 4 --stratify"
  "--cv -tr fault_last.txt -v 3 --stratify --seed 2"
  "--cv -tr alternating.txt -v 12 --stratify --seed 5 --roc out.svg"
  "--cv -tr two_lines.txt -v 3 --stratify"
  "--cv -tr example01.txt -v 4 --stratify --labels 01 --seed 3"
  "--cv -tr fault01_last.txt -v 4 --stratify --labels 01"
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

# What only a cluster refuses: the run must stop with status 1, the message on standard error,
# nothing on standard output, and no file written (not even test.txt). Runs in folder, which holds
# the inputs, with standard input from stdin_from: "pipe" for two_lines.txt through a pipe, else
# /dev/null. (A short file: MPICH's launcher fails when a rank leaves much of its standard input
# unread.)
expect_refused() {
  local name=$1 folder=$2 stdin_from=$3 message=$4; shift 4
  local inputs
  inputs=$(ls "$folder")
  (
    cd "$folder" || exit
    case $stdin_from in
      pipe) cat two_lines.txt | "$@" > .stdout 2> .stderr ;;
      *) "$@" < /dev/null > .stdout 2> .stderr ;;
    esac
    echo $? > .status
  )
  if [ "$(cat "$folder/.status")" != 1 ] || [ -s "$folder/.stdout" ] ||
     [ "$(cat "$folder/.stderr")" != "Error:$message" ] || [ "$(ls "$folder")" != "$inputs" ]; then
    echo "FAIL: $name: status $(cat "$folder/.status"), files $(ls "$folder" | tr '\n' ' ')"
    head -c 2000 "$folder/.stdout" "$folder/.stderr"
    failures=$((failures + 1))
  fi
}

# Each rank reads a run of the file's bytes of its own: standard input, a pipe or a FIFO reaches
# one rank alone, so every mode refuses them. Each: the standard input, the name refused, and the
# arguments.
not_regular=(
  "pipe - --train -tr - -m out.model"
  "pipe - --cv -tr - -v 3"
  "pipe - --traintest -tr - -o out.scores"
  "pipe - --traintest -tr example.txt -te - -o out.scores"
  "pipe - --predict -te - -m example.model -o out.scores"
  "none fifo --train -tr fifo -m out.model"
  "none fifo --cv -tr fifo -v 3"
  "none fifo --traintest -tr example.txt -te fifo -o out.scores"
  "none fifo --predict -te fifo -m example.model -o out.scores"
)
for c in "${not_regular[@]}"; do
  read -r stdin_from name rest <<< "$c"
  read -r -a args <<< "$rest"
  for n in 1 3; do
    folder=$work/n$n/run
    rm -rf "$folder"; mkdir -p "$folder"; cp "$data"/* "$folder"/; mkfifo "$folder/fifo"
    expect_refused "$n ranks: redfinch-mpi $rest" "$folder" "$stdin_from" \
      "Couldn't read file ($name): redfinch-mpi reads data files in runs of bytes, and this is not a regular file." \
      launch "$n" "$cluster" "${args[@]}"
  done
  echo "ok: redfinch-mpi $rest (refused)"
done

# Ranks whose folders hold different files under one name, as two machines may: the first two
# ranks in folder a, the third in b, where d.txt is the example cut short, or the same bytes a day
# older. Every mode stops before its first pass; a copy alike in bytes and time is the same file,
# and the first rank's folder ends up as the single run's. Each: how b's d.txt differs, and the
# arguments.
cp -p "$data/example.txt" "$data/d.txt"
different_files=(
  "shorter --train -tr d.txt -m out.model"
  "shorter --cv -tr d.txt -v 3"
  "older --traintest -tr d.txt -o out.scores"
  "older --traintest -tr example.txt -te d.txt -o out.scores"
  "shorter --predict -te d.txt -m example.model -o out.scores"
  "alike --train -tr d.txt -m out.model"
)
for c in "${different_files[@]}"; do
  read -r kind rest <<< "$c"
  read -r -a args <<< "$rest"
  run_case "$work/single/run" "$single" "${args[@]}"
  rm -rf "$work/a" "$work/b"; mkdir -p "$work/a" "$work/b"
  # With their times: the copies in a and b are alike but for d.txt.
  cp -p "$data"/* "$work/a"/; cp -p "$data"/* "$work/b"/
  case $kind in
    shorter) head -n 3000 "$data/d.txt" > "$work/b/d.txt" ;;
    older) touch -d "@$(($(stat -c %Y "$data/d.txt") - 86400))" "$work/b/d.txt" ;;
  esac
  launched=(launch_in "$work/a" "$work/a" "$work/b" -- "$cluster" "${args[@]}")
  if [ "$kind" = alike ]; then
    (cd "$work/a" && { "${launched[@]}" 2> .stderr < /dev/null; echo $? > .status; } | cat > .stdout)
    if ! diff -r "$work/single/run" "$work/a" > "$work/diff" 2>&1; then
      echo "FAIL: d.txt $kind on one rank: redfinch-mpi $rest"
      head -n 20 "$work/diff"
      failures=$((failures + 1))
    fi
  else
    expect_refused "d.txt $kind on one rank: redfinch-mpi $rest" "$work/a" none \
      "Couldn't read file (d.txt)." "${launched[@]}"
  fi
  echo "ok: redfinch-mpi $rest with d.txt $kind on one rank"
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
