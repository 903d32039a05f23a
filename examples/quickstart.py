"""Open a database on disk, write a few records, search them, close it,
reopen it and check that everything came back."""

import os
import tempfile

import quorvex


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "quickstart")

        db = quorvex.open(path, dimensions=3, metric="cosine")
        db.set("apple", [0.9, 0.1, 0.0], {"kind": "fruit", "price": 3})
        db.set("banana", [0.8, 0.3, 0.1], {"kind": "fruit", "price": 1})
        db.set(
            [
                {"id": "carrot", "vector": [0.1, 0.9, 0.2], "metadata": {"kind": "vegetable"}},
                {"id": "tomato", "vector": [0.5, 0.5, 0.1], "metadata": {"kind": "fruit"}},
            ]
        )
        nearest = db.search([1.0, 0.2, 0.0], 2, filter={"kind": "fruit"})
        assert [hit["id"] for hit in nearest] == ["apple", "banana"], nearest
        db.close()

        db = quorvex.open(path)
        assert len(db) == 4, len(db)
        assert db.get("carrot")["metadata"] == {"kind": "vegetable"}
        again = db.search([1.0, 0.2, 0.0], 2, filter={"kind": "fruit"})
        assert [hit["id"] for hit in again] == ["apple", "banana"], again
        db.close()

        print(
            "quickstart ok: 4 records written, searched, closed and reopened; "
            f"nearest fruit is {again[0]['id']} (score {again[0]['score']:.3f})"
        )


if __name__ == "__main__":
    main()
