# SPDX-License-Identifier: BSD-3-Clause
"""The examples of docs/python.md, run as they stand: every python block in
order in one folder holding the sample image, then the batch commands on
folders made from it."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import SAMPLE, SOURCE_DIR, package_environment

DOC = SOURCE_DIR / "docs" / "python.md"


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```", DOC.read_text(), re.M | re.S)


def test_the_python_examples_run(tmp_path):
    shutil.copy(SAMPLE, tmp_path / "sample.bmp")
    examples = blocks("python")
    assert len(examples) >= 2
    for code in examples:
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=package_environment(),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{code}\n{done.stderr}"
    assert (tmp_path / "photo-q80.tlm").is_file() and (tmp_path / "sample.tlm").is_file()


def test_the_batch_commands_run(tmp_path):
    pytest.importorskip("distributed")
    commands = [line for block in blocks("sh") for line in block.splitlines() if "-m tolm.batch" in line
                and "--scheduler" not in line]
    assert len(commands) == 2
    (tmp_path / "photos").mkdir()
    for k in range(3):
        shutil.copy(SAMPLE, tmp_path / "photos" / f"p{k}.bmp")
    for command in commands:
        arguments = command.split()
        assert arguments[:3] == ["python3", "-m", "tolm.batch"]
        done = subprocess.run([sys.executable, *arguments[1:]], cwd=tmp_path, env=package_environment(),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{command}\n{done.stderr}"
    assert sorted(os.listdir(tmp_path / "decoded")) == ["p0.png", "p1.png", "p2.png"]
