"""What the README and the quickstart promise a new user, run against the
built module, so that neither drifts from what the module does."""

import os
import re
import subprocess
import sys

import pytest

import quorvex
from conftest import child_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


def indented_block_after(text, lead):
    """The indented code block that follows the line ending in `lead`."""
    block = text.split(lead + "\n\n", 1)[1].split("\n\n", 1)[0]
    return "\n".join(line[4:] for line in block.splitlines())


def test_the_quickstart_runs_and_checks_itself():
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")], env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("quickstart ok:")


def test_the_python_guide_runs_as_written(tmp_path):
    code = indented_block_after(readme(), "runnable as written:")
    assert code.startswith("import quorvex")
    # The guide's folder, moved into this test's own.
    code = code.replace('"/tmp/readme-db"', repr(str(tmp_path / "readme-db")))
    exec(compile(code, "README.md", "exec"), {})


@pytest.fixture
def texts():
    db = quorvex.open(":memory:", dimensions=2)
    db.set([
        {"id": "a", "vector": [1, 0], "text": "the quick brown fox jumps", "metadata": {"kind": "x"}},
        {"id": "b", "vector": [0, 1], "text": "a lazy brown dog sleeps"},
        {"id": "c", "vector": [1, 1], "text": "Quick thinking, the fox's café naïve runners running"},
    ])
    return db


def found(db, query):
    return sorted(hit["id"] for hit in db.search_text(query, 10))


@pytest.mark.parametrize("query, ids", [
    ("quick fox", ["a", "c"]),
    ("quick AND fox", ["a", "c"]),
    ("lazy AND fox", []),
    ("brown OR fox", ["a", "b", "c"]),
    ("brown AND NOT dog", ["a"]),
    ("fox AND (-dog -jumps)", ["c"]),
    ("+brown -dog", ["a"]),
    ('"brown fox"', ["a"]),
    ('"fox brown"', []),
    ('"quick fox"~1', ["a"]),
    ('"quick fox"~2', ["a", "c"]),
    ("text:brown", ["a", "b"]),
    ("id:a", ["a"]),
    ("text:[a TO c]", ["a", "b"]),
    ("text:[a TO brown}", ["b"]),
    ("text:>=thinking", ["c"]),
    ("QUICK", ["a", "c"]),
    ("quik~1", []),
    ("qui*", []),
    ("run", []),
    ("running", ["c"]),
    ("cafe", []),
    ("café", ["c"]),
])
def test_the_query_language_finds_what_the_readme_says(texts, query, ids):
    assert found(texts, query) == ids


def test_a_boost_moves_a_word_up(texts):
    assert texts.search_text("lazy fox", 10)[0]["id"] == "b"
    assert texts.search_text("lazy fox^3", 10)[0]["id"] != "b"


@pytest.mark.parametrize("query", ["(a", "a)", '"unclosed', "brown AND", "-dog", "/qu.*/", "text:*", "fox's"])
def test_the_queries_the_readme_says_are_refused(texts, query):
    with pytest.raises(RuntimeError, match=r"^Invalid query: "):
        texts.search_text(query, 10)
    with pytest.raises(ValueError, match=r"^Invalid query: Field does not exist: 'kind'$"):
        texts.search_text("kind:fruit", 10)


@pytest.mark.parametrize("sentence, ids", [
    ("Don't stop AND the fox's dog: (OR not)", ["a", "b", "c"]),
    ("a (lazy", ["b"]),
    ("NOT", []),
])
def test_the_one_line_for_a_plain_sentence(texts, sentence, ids):
    line = indented_block_after(readme(), "each word (with `import re`):")
    hits = eval(line, {"db": texts, "re": re, "sentence": sentence})
    assert sorted(hit["id"] for hit in hits) == ids


def test_the_architecture_page_holds_the_engine_floors_and_every_include_loop():
    floors = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "engine-floors"), "--check"],
                            capture_output=True, text=True, timeout=60)
    assert floors.returncode == 0, floors.stdout + floors.stderr
    loops = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "include-loops")],
                           capture_output=True, text=True, timeout=60)
    with open(os.path.join(ROOT, "docs", "architecture.md"), encoding="utf-8") as f:
        page = f.read()
    section = page.split("## Include loops between the files of one folder", 1)[1].split("\n## ", 1)[0]
    for line in loops.stdout.splitlines():
        if ": " not in line:
            continue
        folder, names = line.split(": ", 1)
        entries = [entry for entry in section.split("\n- ") if entry.startswith(f"`{folder}`: ")]
        names = names.split(" (", 1)[0].split(", ")
        assert any(all(f"`{name}`" in entry for name in names) for entry in entries), line
