# SPDX-License-Identifier: BSD-3-Clause
"""python3 -m tolm.batch on local clusters of two worker processes: about
twenty small images, one of them damaged, the bytes of each against the
program's, a resumed run that redoes only what is missing or incomplete, and
the decode of the results."""

import os
import subprocess
import sys
from pathlib import Path

import numpy
import pytest
from PIL import Image

pytest.importorskip("distributed")

from tolm import batch  # noqa: E402

from conftest import package_environment, read_ppm  # noqa: E402

KINDS = [("bmp", "BMP", {}), ("png", "PNG", {}), ("jpg", "JPEG", dict(quality=92)), ("ppm", "PPM", {})]


@pytest.fixture(scope="module")
def collection(tmp_path_factory, sample_path):
    """Nineteen images of four kinds in three folders, and a damaged BMP."""
    source = tmp_path_factory.mktemp("batch") / "photos"
    names = []
    with Image.open(sample_path) as photo:
        for k in range(19):
            extension, kind, options = KINDS[k % 4]
            folder = source / ("", "trip", "trip/day two")[k % 3]
            folder.mkdir(parents=True, exist_ok=True)
            crop = photo.crop((k * 17, k * 9, k * 17 + 64 + 8 * (k % 3), k * 9 + 48))
            path = folder / f"photo{k:02d}.{extension}"
            crop.save(path, format=kind, **options)
            names.append(path.relative_to(source))
    (source / "notes.txt").write_text("not an image")
    whole = (source / "photo00.bmp").read_bytes()
    (source / "trip" / "damaged.bmp").write_bytes(whole[:len(whole) // 2])
    return source, names


def run_batch(*args):
    return subprocess.run([sys.executable, "-m", "tolm.batch", *map(str, args)], capture_output=True, text=True,
                          env=package_environment(), timeout=120)


def target_of(name):
    return name.with_suffix(".tlm")


def test_a_run_encodes_every_image_reports_the_damaged_one_and_resumes(collection, tmp_path, run_tolm):
    source, names = collection
    target = tmp_path / "encoded"
    first = run_batch(source, target, "--quality", "40", "--workers", "2")
    assert first.returncode == 1, first.stderr
    assert "damaged.bmp: truncated BMP file" in first.stderr
    assert "19 encoded, 0 already there, 1 failed, of 20 files" in first.stdout
    assert "20 of 20 files" in first.stdout  # the progress lines off a terminal
    produced = sorted(p.relative_to(target) for p in target.rglob("*") if p.is_file())
    assert produced == sorted(target_of(n) for n in names)
    for name in names:
        run_tolm("e", "-Q40", source / name, tmp_path / "cli.tlm")
        assert (target / target_of(name)).read_bytes() == (tmp_path / "cli.tlm").read_bytes(), name

    # As after a stop: two outputs missing, one cut short, one input newer than
    # its output; the rest must be left as they are.
    missing, cut, newer = names[0], names[5], names[10]
    removed = names[14]
    (target / target_of(missing)).unlink()
    (target / target_of(removed)).unlink()
    data = (target / target_of(cut)).read_bytes()
    (target / target_of(cut)).write_bytes(data[:len(data) // 3])
    stamp = (target / target_of(newer)).stat().st_mtime_ns
    os.utime(source / newer, ns=(stamp + 10**9, stamp + 10**9))
    untouched = {n: (target / target_of(n)).stat().st_mtime_ns for n in names if n not in (missing, cut, newer, removed)}

    from distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster:
        second = run_batch(source, target, "--quality", "40", "--scheduler", cluster.scheduler_address, "--group", "3")
    assert second.returncode == 1, second.stderr
    assert "4 encoded, 15 already there, 1 failed, of 20 files" in second.stdout
    for name in names:
        run_tolm("e", "-Q40", source / name, tmp_path / "cli.tlm")
        assert (target / target_of(name)).read_bytes() == (tmp_path / "cli.tlm").read_bytes(), name
    assert {n: (target / target_of(n)).stat().st_mtime_ns for n in untouched} == untouched

    decoded = tmp_path / "decoded"
    third = run_batch(target, decoded, "--decode", "--format", "ppm", "--workers", "2")
    assert third.returncode == 0, third.stderr
    assert "19 decoded, 0 already there, 0 failed, of 19 files" in third.stdout
    for name in names:
        run_tolm("d", target / target_of(name), tmp_path / "cli.ppm")
        assert numpy.array_equal(read_ppm(decoded / name.with_suffix(".ppm")), read_ppm(tmp_path / "cli.ppm"))
    assert not list(target.rglob("*.tmp")) and not list(decoded.rglob("*.tmp"))


def test_inputs_that_would_write_one_output_are_refused_before_any_work(tmp_path):
    (tmp_path / "in" / "a").mkdir(parents=True)
    for name in ("a/x.png", "a/x.bmp", "a/y.bmp", "z.PNG", "readme.md"):
        (tmp_path / "in" / name).write_bytes(b"")
    jobs, refused = batch.find_jobs(str(tmp_path / "in"), str(tmp_path / "out"), False, ".tlm")
    assert [os.path.relpath(j.target, tmp_path / "out") for j in jobs] == [os.path.join("z.tlm"),
                                                                        os.path.join("a", "y.tlm")]
    assert sorted(os.path.basename(source) for source, _ in refused) == ["x.bmp", "x.png"]
    assert all("would also be written from" in message for _, message in refused)


def test_a_decoded_image_cut_short_is_not_taken_as_complete(sample_tlm, tmp_path):
    import tolm

    (tmp_path / "a.tlm").write_bytes(sample_tlm)
    for extension in ("bmp", "png", "ppm"):
        output = tmp_path / f"a.{extension}"
        tolm.decode_file(tmp_path / "a.tlm", output)
        job = batch.Job(str(tmp_path / "a.tlm"), str(output))
        assert batch.output_complete(job, decode=True), extension
        whole = output.read_bytes()
        output.write_bytes(whole[:-1])
        assert not batch.output_complete(job, decode=True), extension


def test_on_a_terminal_the_run_shows_dasks_progress_bar(collection, tmp_path):
    import pty

    source, names = collection
    leader, follower = pty.openpty()
    with subprocess.Popen([sys.executable, "-m", "tolm.batch", str(source), str(tmp_path / "out"), "--workers", "2",
                           "--level", "4"], stdout=follower, stderr=follower, env=package_environment()) as child:
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal is closed when the run ends
                break
            if not chunk:
                break
            shown += chunk
        assert child.wait(timeout=120) == 1
    os.close(leader)
    text = shown.decode()
    assert "100% Completed" in text and "19 encoded, 0 already there, 1 failed" in text


def test_any_name_is_taken_and_an_image_at_a_target_is_kept(collection, tmp_path):
    """Eight files: one whose name is not UTF-8, one damaged with such a name,
    and one whose target already holds an image. Each counts on its own."""
    photos, names = collection
    source, target = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    target.mkdir()
    bmps = [name for name in names if name.suffix == ".bmp"]
    latin = os.fsdecode(b"caf\xe9")
    for k in range(6):
        data = (photos / bmps[k % len(bmps)]).read_bytes()
        (source / (f"{latin}.bmp" if k == 0 else f"p{k}.bmp")).write_bytes(data)
    whole = (photos / bmps[0]).read_bytes()
    (source / f"{latin}-cut.bmp").write_bytes(whole[:len(whole) // 2])
    (source / "kept.bmp").write_bytes(whole)
    ppm = b"P6\n1 1\n255\n\x80\x80\x80"
    (target / "kept.tlm").write_bytes(ppm)
    run = run_batch(source, target, "--workers", "2")
    assert run.returncode == 1, run.stderr
    assert "6 encoded, 0 already there, 2 failed, of 8 files" in run.stdout, run.stdout + run.stderr
    assert "caf\ufffd-cut.bmp: truncated BMP file" in run.stderr
    assert "kept.tlm' is an image; not replacing it with a TLM file" in run.stderr
    assert (target / "kept.tlm").read_bytes() == ppm
    assert (target / f"{latin}.tlm").read_bytes()[:3] == b"TLM"


def test_two_names_that_one_link_joins_are_refused_before_any_work(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    for name in ("p.bmp", "q.bmp"):
        (tmp_path / "in" / name).write_bytes(b"")
    (tmp_path / "out" / "p.tlm").symlink_to("q.tlm")
    jobs, refused = batch.find_jobs(str(tmp_path / "in"), str(tmp_path / "out"), False, ".tlm")
    assert jobs == []
    assert sorted(os.path.basename(source) for source, _ in refused) == ["p.bmp", "q.bmp"]


def test_no_folder_is_made_through_a_link_that_the_write_would_not_follow(sample_path, tmp_path):
    """Another user's link in a shared sticky folder, as DST: the folders of
    the outputs are not made where it points, and each file says why."""
    import pwd

    if os.geteuid() != 0:
        pytest.skip("needs the superuser, to give a link to another user")
    try:
        other = pwd.getpwnam("nobody").pw_uid
    except KeyError:
        pytest.skip("no other user")
    shared, private = tmp_path / "shared", tmp_path / "private"
    shared.mkdir()
    private.mkdir()
    shared.chmod(0o1777)
    (shared / "out").symlink_to(private)
    os.lchown(shared / "out", other, -1)
    source = tmp_path / "in" / "2024" / "a.bmp"
    source.parent.mkdir(parents=True)
    source.write_bytes(Path(sample_path).read_bytes())
    job = batch.Job(str(source), str(shared / "out" / "2024" / "a.tlm"))
    [(_, outcome, message)] = batch.run_group([job], batch.Settings(decode=False))
    assert outcome == batch.FAILED
    assert "is a link in a shared folder that another user owns; not following it" in message
    assert list(private.iterdir()) == []


def test_only_a_regular_file_the_write_would_replace_counts_as_already_there(sample_path, sample_tlm, tmp_path):
    """A target that is a pipe is not waited on, and another user's link in a
    shared sticky folder, to a complete newer file, is not taken as this
    run's output: each fails with the write's reason."""
    import pwd
    import threading

    source, target = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    target.mkdir()
    for name in ("a.bmp", "b.bmp"):
        (source / name).write_bytes(Path(sample_path).read_bytes())
    os.mkfifo(target / "a.tlm")
    jobs = [batch.Job(str(source / "a.bmp"), str(target / "a.tlm"))]
    if os.geteuid() == 0:
        try:
            other = pwd.getpwnam("nobody").pw_uid
        except KeyError:
            other = None
        if other is not None:
            target.chmod(0o1777)
            planted = tmp_path / "planted.tlm"
            planted.write_bytes(sample_tlm)
            (target / "b.tlm").symlink_to(planted)
            os.lchown(target / "b.tlm", other, -1)
            jobs.append(batch.Job(str(source / "b.bmp"), str(target / "b.tlm")))
    results = []
    worker = threading.Thread(target=lambda: results.extend(batch.run_group(jobs, batch.Settings(decode=False))))
    worker.start()
    worker.join(30)
    if worker.is_alive():
        os.close(os.open(target / "a.tlm", os.O_WRONLY))  # lets the waiting open go on
        worker.join()
        pytest.fail("the run waited on a pipe")
    assert [outcome for _, outcome, _ in results] == [batch.FAILED] * len(jobs)
    assert "not a regular file" in results[0][2]
    if len(jobs) > 1:
        assert "is a link in a shared folder that another user owns" in results[1][2]
