#!/usr/bin/python3
"""How the simplex's runs overlap at each NP, read from the run journal.

Writes the model folder of compare.sh (make_model.py: a polynomial of NPARAMS
coefficients over ROWS rows, a stand-in model that sleeps SLEEP_MS), runs an
unattended calibration (the uncertainty analysis included) once per NP on a
fresh copy, and prints for each: wall time, the model runs made and of these
the ones the search took, and the rounds: groups of runs that overlap in
time (each run's STARTED and DURATION in FITMARA_RUNS). With a model of fixed
run time the wall time follows the rounds, so rounds at NP=1 ÷ rounds at NP=k
is the speed-up the runs allow whatever the machine's load; "waits" counts
the rounds of a single run, in which the search waited for a point that no
worker had started ahead. Every NP's Opti_Result.TXT is compared with NP=1's
(all but its closing "Parallel runs" line). An NP given as mpiN runs the
calibration as an MPI job of N ranks (N - 1 workers) on this machine.

    simplex_rounds.py BUILD_DIR [--np 1,2,3,mpi4] [--rows 1000] [--params 2]
                      [--sleep 200] [--nx 60] [--program PATH] [--keep DIR]
"""
import argparse
import datetime
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def rounds_of(db):
    rows = db.execute("select STARTED, DURATION, PHASE from FITMARA_RUNS order by STARTED, ID").fetchall()
    spans = sorted((parse_time(s), parse_time(s) + (d or 0), p) for s, d, p in rows)
    rounds = []
    for start, end, phase in spans:
        if rounds and start < rounds[-1]["end"]:
            rounds[-1]["end"] = max(rounds[-1]["end"], end)
            rounds[-1]["runs"] += 1
        else:
            rounds.append({"end": end, "runs": 1})
    return rows, rounds


def protocol_lines(folder):
    with open(os.path.join(folder, "Opti_Result.TXT"), encoding="utf-8", errors="replace") as f:
        return [line for line in f if not line.startswith("Parallel runs:")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--np", default="1,2,3")
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--params", type=int, default=2)
    ap.add_argument("--sleep", type=int, default=200)
    ap.add_argument("--nx", type=int, default=60)
    ap.add_argument("--program", default=None)
    ap.add_argument("--keep", default=None)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    program = os.path.abspath(a.program) if a.program else os.path.join(build, "fitmara")
    here = os.path.dirname(os.path.abspath(__file__))
    tmp = a.keep or tempfile.mkdtemp(prefix="fitmara-rounds-")
    reference = None
    try:
        print("NP   wall[s]  runs made/taken  rounds  waits  rounds(NP=1)/rounds  protocol")
        base_rounds = None
        for np_ in a.np.split(","):
            folder = os.path.join(tmp, f"np{np_}")
            shutil.rmtree(folder, ignore_errors=True)
            subprocess.run(["/usr/bin/python3", os.path.join(here, "make_model.py"), folder,
                            str(a.rows), str(a.params), str(a.sleep),
                            os.path.join(build, "tests", "fixtures", "standin_model")], check=True)
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
            env.pop("DISPLAY", None)
            args = [program, "RF=run.sh", f"DB={folder}/calib.sqlite", "RT=results", "CD=1=1",
                    "OB=OBS", "MO=SIM", "OV=VAR", f"NX={a.nx}", "KR=1E-12", "PR=0", "PV=0"]
            if np_.startswith("mpi"):
                # As root in a container, on one machine (as the MPI tests run).
                env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                           OMPI_MCA_btl_vader_single_copy_mechanism="none",
                           OMPI_MCA_btl="self,vader,tcp")
                args = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none",
                        "-np", np_[3:]] + args + ["GO"]
            else:
                args += [f"NP={np_}", "GO"]
            start = time.time()
            done = subprocess.run(args, cwd=folder, env=env, capture_output=True, text=True)
            wall = time.time() - start
            if done.returncode != 0:
                raise SystemExit(f"NP={np_} failed: {done.stderr}")
            db = sqlite3.connect(os.path.join(folder, "calib.sqlite"))
            rows, rounds = rounds_of(db)
            db.close()
            taken = sum(1 for r in rows if r[2] != "speculative")
            waits = sum(1 for r in rounds if r["runs"] == 1)
            lines = protocol_lines(folder)
            if reference is None:
                reference = lines
            same = "same as NP=1" if lines == reference else "DIFFERS"
            if base_rounds is None:
                base_rounds = len(rounds)
            print(f"{np_:<4} {wall:7.2f}  {len(rows):5d}/{taken:<5d}     {len(rounds):5d}  {waits:5d}"
                  f"  {base_rounds / len(rounds):19.2f}  {same}")
    finally:
        if not a.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
