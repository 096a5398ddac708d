#!/bin/sh
# How well a round of a global search keeps the workers busy: DDS with NB=8
# candidates a round on NP=4 workers, on a model of four parameters that sleeps
# SLEEP ms a run (default 200). A round of 8 runs on 4 workers takes two model
# times at best; the efficiency is that over the wall time of a round, the
# rounds' span (first start to last end, from the run journal) over their
# number. The start run at IVAL is a round of its own and left out.
#
#   bench/global/round_efficiency.sh [build folder] [work folder] [sleep ms]
set -eu
build=$(cd "${1:-build}" && pwd)
work=${2:-$(mktemp -d)}
sleep_ms=${3:-200}
rounds=10
d="$work/dds_nb8_np4"
rm -rf "$d" && mkdir -p "$d"
# Four parameters P1..P4 in [0, 10]; the model's criterion is their distance
# from (1, 2, 3, 4), squared.
sqlite3 "$d/calib.sqlite" "create table pars (ID integer primary key$(for i in 1 2 3 4; do printf ', P%s double' $i; done));
insert into pars (ID) values (1);
create table out (ID integer primary key, OBS double, SIM double, VAR double);
insert into out (OBS, SIM, VAR) values (0, 0, 1);
create table PARM_INT (ITEM_IX integer primary key autoincrement, FNAME char(16), PNAME char(10),
  MINIMUM double, MAXIMUM double, IVAL double, STEP double, AVAL double, SELECTION char(50),
  ALIAS char(15), ERROR double, r_2 double);
$(for i in 1 2 3 4; do echo "insert into PARM_INT (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, AVAL, SELECTION, ALIAS) values ('pars', 'P$i', 0, 10, 5, 1, 5, 'ID=1', 'p$i');"; done)"
cat > "$d/run.sh" <<RUN
#!/bin/sh
exec "$build/tests/fixtures/standin_model" --db calib.sqlite --behave slow --sleep $sleep_ms \
  --sql "UPDATE out SET SIM = (SELECT 0$(for i in 1 2 3 4; do printf ' + (P%s-%s)*(P%s-%s)' $i $i $i $i; done) FROM pars WHERE ID=1)"
RUN
chmod +x "$d/run.sh"
(cd "$d" && "$build/fitmara" RF=run.sh DB="$d/calib.sqlite" RT=out CD=1=1 OB=OBS MO=SIM \
    OV=VAR PR=0 PV=0 SM=DDS NB=8 NP=4 NX=$((1 + 8 * rounds)) RS_bench GO >/dev/null 2>&1) || true
# Seconds from the first start of the rounds of 8 to their last end.
span=$(sqlite3 "$d/calib.sqlite" "select (max(julianday(STARTED) * 86400 + DURATION)
  - min(julianday(STARTED) * 86400)) from FITMARA_RUNS where OPERATION_ID = 1 and RUN > 1")
runs=$(sqlite3 "$d/calib.sqlite" "select count(*) from FITMARA_RUNS where OPERATION_ID = 1")
echo "runs $runs, rounds of 8: $rounds, span ${span} s, load: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v s="$span" -v r="$rounds" -v m="$sleep_ms" 'BEGIN {
  printf "wall per round %.3f s, efficiency %.2f\n", s / r, 2 * m / 1000 / (s / r) }'
