#!/bin/sh
# The global searches on two test functions as external models: a 10-D
# Griewank on [-20, 30]^10 from IVAL = 25 in every parameter, and a 2-D
# function of two basins (the global one at (2, 2) with 0, a wider local one
# at (-2, -2) with 0.5) from IVAL = (-2.5, -2.5). The model is the stand-in
# program running one SQL statement; the criterion (RMSE against an
# observation of 0) is the function's value.
#
#   bench/global/test_functions.sh [build folder] [work folder]
set -eu
build=$(cd "${1:-build}" && pwd)
work=${2:-$(mktemp -d)}
mkdir -p "$work"

make_case() { # name sql-of-the-tables model-sql
    d="$work/$1"
    rm -rf "$d" && mkdir -p "$d"
    sqlite3 "$d/calib.sqlite" "$2"
    cat > "$d/run.sh" <<RUN
#!/bin/sh
exec "$build/tests/fixtures/standin_model" --db calib.sqlite --sql "$3"
RUN
    chmod +x "$d/run.sh"
}

griewank_tables="create table model_par (ID integer primary key$(for i in 1 2 3 4 5 6 7 8 9 10; do printf ', X%s double' $i; done));
insert into model_par (ID) values (1);
create table results (ID integer primary key, OBS double, SIM double, VAR double);
insert into results (OBS, SIM, VAR) values (0, 0, 1);
create table PARM_INT (ITEM_IX integer primary key autoincrement, FNAME char(16), PNAME char(10),
  MINIMUM double, MAXIMUM double, IVAL double, STEP double, AVAL double, SELECTION char(50),
  ALIAS char(15), ERROR double, r_2 double);
$(for i in 1 2 3 4 5 6 7 8 9 10; do echo "insert into PARM_INT (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, AVAL, SELECTION, ALIAS) values ('model_par', 'X$i', -20, 30, 25, 5, 25, 'ID=1', 'x$i');"; done)"
griewank_sum=$(for i in 1 2 3 4 5 6 7 8 9 10; do printf ' + X%s*X%s/4000.0' $i $i; done)
griewank_prod=$(for i in 1 2 3 4 5 6 7 8 9 10; do printf ' * cos(X%s/sqrt(%s))' $i $i; done)
griewank_sql="UPDATE results SET SIM = (SELECT 1 $griewank_sum - (1 $griewank_prod) FROM model_par WHERE ID=1)"

basins_tables="create table model_par (ID integer primary key, A double, B double);
insert into model_par values (1, 0, 0);
create table results (ID integer primary key, OBS double, SIM double, VAR double);
insert into results (OBS, SIM, VAR) values (0, 0, 1);
create table PARM_INT (ITEM_IX integer primary key autoincrement, FNAME char(16), PNAME char(10),
  MINIMUM double, MAXIMUM double, IVAL double, STEP double, AVAL double, SELECTION char(50),
  ALIAS char(15), ERROR double, r_2 double);
insert into PARM_INT (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, AVAL, SELECTION, ALIAS) values
  ('model_par', 'A', -5, 5, -2.5, 0.5, -2.5, 'ID=1', 'a'),
  ('model_par', 'B', -5, 5, -2.5, 0.5, -2.5, 'ID=1', 'b');"
basins_sql="UPDATE results SET SIM = (SELECT min((A-2)*(A-2) + (B-2)*(B-2), 0.5 + 0.5*((A+2)*(A+2) + (B+2)*(B+2))) FROM model_par WHERE ID=1)"

run_case() { # function tables sql keys...
    fn=$1 tables=$2 sql=$3
    shift 3
    name="$fn $*"
    make_case "$(echo "$name" | tr ' =' '__')" "$tables" "$sql"
    (cd "$d" && "$build/fitmara" RF=run.sh DB="$d/calib.sqlite" RT=results CD=1=1 OB=OBS MO=SIM \
        OV=VAR PR=0 PV=0 KR=1E-6 "$@" RS_bench GO >/dev/null 2>&1) || true
    runs=$(sqlite3 "$d/calib.sqlite" "select count(*) from FITMARA_RUNS where OPERATION_ID = 1")
    best=$(sqlite3 "$d/calib.sqlite" "select min(CRITERION) from FITMARA_RUNS where OPERATION_ID = 1")
    # The least-squares search journals simulated values, not the criterion:
    # its protocol gives the criterion at each point it accepts.
    [ -n "$best" ] || best=$(grep -a '^  RMSE=' "$d/Opti_Result.TXT" | tail -1 | tr -d '\r' | cut -d= -f2)
    printf '| %s | %s | %s |\n' "$name" "$runs" "$best"
}

echo "| function and keys | model runs | best criterion |"
echo "|---|---|---|"
for keys in "SM=NM NX=1000" "SM=LM NX=1000" "SM=NM NX=1000 MS=10" "SM=DDS NX=1000" \
            "SM=SCE NX=1000" "SM=LHS NX=1000" "SM=DDS NX=1000 PL=NM"; do
    # shellcheck disable=SC2086
    run_case griewank "$griewank_tables" "$griewank_sql" $keys
done
for keys in "SM=NM NX=200" "SM=LM NX=200" "SM=DDS NX=200" "SM=DDS NX=200 DI=LHS" \
            "SM=SCE NX=200" "SM=SCE NX=200 NG=4" "SM=LHS NX=200 PL=NM"; do
    # shellcheck disable=SC2086
    run_case basins "$basins_tables" "$basins_sql" $keys
done
