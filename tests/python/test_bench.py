"""The benchmark runs end to end at a tiny size, verifying every output."""
import json

import pytest

from tarnwick import bench


def test_benchmark_smoke(tmp_path):
    result = bench.main(["--engine", "--reader", "--size", "3000", "--store-mib", "4",
                         "--records", "60", "--repeat", "2", "--out", str(tmp_path)])
    saved = json.loads((tmp_path / "results.json").read_text())
    cases = {row["case"] for row in saved["rows"]}
    assert saved["rows"] == result["rows"]
    assert {row["section"] for row in saved["rows"]} <= {"engine", "reader"}
    for name in ["gather 64MiB", "gather_bytes", "gather_multirecord", "gather_multirecord_bins",
                 "gather_multirecord_withbins", "gather_multirecord_withbins_rbase",
                 "gather_multirecord_sorted", "gather_multirecord_uniform",
                 "copy_multirecord_range", "gather_multirecord_strided step 3",
                 "gather_multirecord_mask 50%", "gather_multirecord_mask all-true",
                 "one row x200, 2,000,000 records: gather_multirecord",
                 "one row x200, 2,000,000 records: gather_multirecord_mask"]:
        assert name in cases
    assert all(row["ours_s"] > 0 and row["peer_s"] > 0 for row in saved["rows"])


@pytest.mark.parametrize("only, name, picked", [
    ("", "reader take fixed 1,000,000 random rows", True),
    ("fixed 1,000,000 random", "reader take fixed 1,000,000 random rows", True),
    ("fixed 1,000,000 random", "reader take fixed 100,000 random rows", False),
    ("strings 10,000 random;fixed 1,000,000 random", "reader take fixed 1,000,000 random rows",
     True),
    ("strings 10,000 random;fixed 1,000,000 random", "reader take all 1,000,000 random rows",
     False),
    ("gather 64MiB,gather_bytes", "gather_bytes", True),
    ("gather 64MiB,gather_bytes", "gather 1MiB", False),
    ("fixed 10,000 random rows, 1 thread;all 10,000",
     "reader take strings 10,000 random rows, 1 thread", False),
    ("all 10,000 random,gather_bytes", "reader take all 10,000 random rows", True),
    ("all 10,000 random,gather_bytes", "reader take all 1,000 random rows", False),
])
def test_only_picks_names_that_hold_commas(only, name, picked):
    assert bench.wanted(only, name) is picked


def test_only_runs_the_reader_cases_named(tmp_path):
    """--only with ';' picks reader cases by names holding commas, each in
    every page state and thread count it runs in, and bounds each take."""
    pytest.importorskip("pyarrow")
    result = bench.main(["--reader", "--size", "3000", "--repeat", "1", "--tmp", str(tmp_path),
                         "--out", str(tmp_path),
                         "--only", "take fixed 3,000 random rows;take all 30 random rows"])
    rows = result["rows"]
    assert {r["case"] for r in rows} == {
        f"reader take {c}{suffix}" for c in ("fixed 3,000 random rows", "all 30 random rows")
        for suffix in ("", ", 1 thread", ", 4 KiB pages")}
    assert {r["pages"] for r in rows} == {"2m", "4k"}
    assert all(0.0 <= r["share_2m"] <= 1.0 and r["bound_s"] > 0 for r in rows)
    assert {r["peer"] for r in rows} >= {"bound: prefetch-only loop",
                                         "pyarrow after combine_chunks"}


def test_dask_section_smoke(tmp_path):
    """The distributed section runs end to end at a tiny size, its results
    checked against pyarrow's inside the run."""
    import pytest
    pytest.importorskip("distributed")
    pytest.importorskip("pyarrow")
    result = bench.main(["--dask", "--dask-rows", "40000", "--dask-count", "3",
                         "--dask-batches", "64,512", "--tmp", str(tmp_path),
                         "--out", str(tmp_path)])
    saved = json.loads((tmp_path / "dask-results.json").read_text())
    assert [row["case"] for row in saved["rows"]] == [
        "dask take 64", "dask take 512", "dask to_dask_dataframe", "dask planning"]
    assert saved["rows"] == result["rows"]
    for row in saved["rows"][:2]:
        assert row["index_bytes"] == 4 * row["n"] and row["result_bytes"] > 0
        assert set(row["peers"]) == {"tarnwick.open take (in-process)",
                                     "pyarrow.dataset take (in-process)"}


def test_regimes_section_smoke(tmp_path):
    """The regimes section runs end to end at a tiny size (every output
    checked inside the run) and reports the page state it measured."""
    result = bench.main(["--regimes", "--size", "3000", "--anon-mib", "1", "--file-mib", "4",
                         "--arrow-mib", "4", "--copy-mib", "9", "--repeat", "2",
                         "--tmp", str(tmp_path), "--out", str(tmp_path)])
    saved = json.loads((tmp_path / "regimes-results.json").read_text())
    assert saved["rows"] == result["rows"]
    gathers = [r for r in saved["rows"] if r["table"] == "gather"]
    assert {(r["source"], r["width"], r["output"]) for r in gathers} >= {
        ("4 MiB file, 2m state", 8, "reused"), ("4 MiB file, 4k state", 4, "fresh")}
    assert all(0.0 <= r["share_2m"] <= 1.0 for r in gathers)
    assert all("limit" in r["ns_per_element"] for r in gathers if r["output"] == "reused")
    copies = {(r["run_bytes"], r["output"]) for r in saved["rows"] if r["table"] == "range copy"}
    assert copies == {(b, o) for b in (10_000, 100_000, 1_000_000) for o in ("reused", "fresh")}
    if bench.optional("pyarrow") is not None:
        assert {r["state"] for r in saved["rows"] if r["table"] == "multirecord"} == {"2m", "4k"}
        readers = [r for r in saved["rows"] if r["table"] == "reader"]
        assert {r["state"] for r in readers} == {"2m", "4k"}
        assert all("walk (no staging)" in r["ns_per_element"] for r in readers)
        # The 4 KiB rows run with the huge-page work off; one row after them with it.
        assert [r["state"] for r in readers if r.get("after")] == ["4k"]
    assert not list(tmp_path.glob("tmp*"))  # the data files are gone


def test_cold_section_smoke(tmp_path):
    """The cold section runs end to end on a small evicted file (the reader's
    results checked against every peer inside the run) and leaves no file."""
    pytest.importorskip("pyarrow")
    bench.main(["--cold", "--cold-rows", "300000", "--repeat", "1", "--tmp", str(tmp_path),
                "--out", str(tmp_path)])
    saved = json.loads((tmp_path / "cold-results.json").read_text())
    cases = {r["case"].rsplit(" take ", 1)[1] for r in saved["rows"] if " take " in r["case"]}
    assert cases == {"1 row", "10^3 rows", "10^4 rows", "10^5 rows", "dense (a tenth, sorted)"}
    opens = {r["case"] for r in saved["rows"] if " take " not in r["case"]}
    assert opens == {f"cold open {n}{state}"
                     for n in ("1,920 batches", "10,000 batches", "1,920 batches, spread")
                     for state in ("", " (resident)")}
    assert all(r["ours_bytes"] >= 0 for r in saved["rows"])
    assert not [p for p in tmp_path.glob("cold-*") if p.is_dir()]  # the data is gone


def test_default_run_is_the_headline(tmp_path, capsys):
    """The default run is the headline section alone: its four warm cases
    against every installed peer and its cold one against pyarrow's touched
    batches (results checked inside the run), its results file,
    a chart, and progress on stderr that counts the cases."""
    pytest.importorskip("pyarrow")
    result = bench.main(["--headline-rows", "3000", "--repeat", "2", "--tmp", str(tmp_path),
                         "--out", str(tmp_path)])
    assert set(result["sections"]) == {"headline"}
    saved = json.loads((tmp_path / "headline-results.json").read_text())
    assert saved["rows"] == result["rows"]
    peers = {"pyarrow, mmap"} | {name for module, name in [
        ("polars", "polars, read_ipc"), ("datasets", "datasets, arrow format")]
        if bench.optional(module) is not None}
    got = {(row["case"], row["peer"]) for row in saved["rows"]}
    assert got == {(f"{case}, all columns", peer) for peer in peers for case in
                   ("take 300 random rows", "filter, 50% mask", "slice, step 3", "take 1 row")} | {
        ("take 1,000 rows of the evicted file, all columns",
         "pyarrow get_batch of touched batches")}
    assert all(row["ours_s"] > 0 and row["peer_s"] > 0 for row in saved["rows"])
    if bench.optional("matplotlib") is not None:
        assert (tmp_path / "headline.png").stat().st_size > 0
    err = capsys.readouterr().err
    assert "section 1/1 headline" in err and "6/6" in err
    assert not list(tmp_path.glob("tmp*"))  # the data files are gone


@pytest.mark.parametrize("argv, names", [
    ([], ["headline"]),
    (["--full"], [s.name for s in bench.SECTIONS]),
    (["--regimes", "--engine"], ["engine", "regimes"]),
])
def test_section_choice(argv, names):
    assert [s.name for s in bench.chosen_sections(bench.parse(argv))] == names
