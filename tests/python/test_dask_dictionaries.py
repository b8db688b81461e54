"""Dictionaries that differ between the files of a Dask dataset, against
pyarrow's dataset reader: a take's dictionary columns carry every file's
values unified in file order, whichever files it touched."""
import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pytest.importorskip("distributed")
import pyarrow.dataset  # noqa: E402
import pyarrow.feather  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import tarnwick.dask  # noqa: E402


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    d = tmp_path_factory.mktemp("dask-dictionaries")
    rng = np.random.default_rng(3)
    paths = []
    for k, n in enumerate([40, 0, 25, 60, 30, 45]):
        words = pa.array([f"f{k}-{j}" if j % 2 else f"shared{j}" for j in range(7 + k % 2)])
        codes = pa.array(rng.integers(0, len(words), n).astype(np.int16),
                         mask=rng.random(n) < 0.15)
        t = pa.table({"d": pa.DictionaryArray.from_arrays(codes, words),
                      "u": pa.DictionaryArray.from_arrays(
                          pa.array(rng.integers(0, 3, n).astype(np.int8)),
                          pa.array([f"u{k}", "x", "y"])),
                      "n": np.arange(n) + 1000 * k})
        paths.append(str(d / f"p{k}.arrow"))
        pa.feather.write_feather(t, paths[-1], compression="uncompressed")
    ref = pyarrow.dataset.dataset(paths, format="ipc").to_table()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        yield tarnwick.dask.open(paths, client=client), ref


@pytest.mark.parametrize("columns", [None, ["d"], ["n", "u"]], ids=str)
def test_takes_carry_every_files_dictionary(dataset, columns):
    ds, ref = dataset
    want = ref if columns is None else ref.select(columns)
    rng = np.random.default_rng(4)
    for idx in (rng.integers(0, ref.num_rows, 300), np.array([41]), np.array([199, 0, 120]),
                np.arange(65, 100)):
        got = ds.take(idx, columns=columns)
        assert got.schema.equals(want.schema)
        assert got.equals(want.take(idx))
    assert ds.slice(150, 40, -7, columns=columns).equals(
        want.take(np.arange(ref.num_rows)[150:40:-7]))
