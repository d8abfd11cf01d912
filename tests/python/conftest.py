import pytest

import _qn_py as qn


@pytest.fixture
def store(tmp_path):
    return qn.QnStore.open(str(tmp_path / "store"))


@pytest.fixture
def store_root(tmp_path):
    return tmp_path / "store"
