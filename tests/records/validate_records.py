#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks scsi2tap's records against their JSON Schemas (docs/).

validate_records.py SCHEMA_DIR PATH...   every record (a .json file, or
    each .json file in a directory) must be valid: a changer run's record
    (kind "changer_run") against changer-run.schema.json, any other against
    record.schema.json.  Fails when a record is invalid, naming the file and
    each error, and when no record was found at all.
validate_records.py --invalid SCHEMA_DIR PATH...   every record must be
    invalid (the check of the check).
validate_records.py --clear DIR   empties DIR, for the tests that fill it.
"""
import json
import os
import shutil
import sys

try:
    import jsonschema
except ImportError:
    sys.exit("validate_records: python3's jsonschema module is missing (Debian package python3-jsonschema)")


def records(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                if name.endswith(".json") and not name.startswith("."):
                    yield os.path.join(path, name)
        else:
            yield path


def validators(schema_dir):
    out = {}
    for kind, name in (("copy", "record.schema.json"), ("changer_run", "changer-run.schema.json")):
        with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
            schema = json.load(f)
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        out[kind] = cls(schema)
    return out


def problems(path, checks):
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError) as e:
        return [f"not a JSON text: {e}"]
    kind = record.get("kind") if isinstance(record, dict) else None
    check = checks["changer_run" if kind == "changer_run" else "copy"]
    found = []
    for error in sorted(check.iter_errors(record), key=lambda e: list(e.absolute_path)):
        where = "/" + "/".join(str(p) for p in error.absolute_path)
        found.append(f"at {where}: {error.message}")
    return found


def main(argv):
    if len(argv) == 2 and argv[0] == "--clear":
        shutil.rmtree(argv[1], ignore_errors=True)
        os.makedirs(argv[1])
        return 0
    want_invalid = bool(argv) and argv[0] == "--invalid"
    if want_invalid:
        argv = argv[1:]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    checks = validators(argv[0])
    count = bad = 0
    for path in records(argv[1:]):
        count += 1
        found = problems(path, checks)
        if want_invalid and not found:
            bad += 1
            print(f"{path}: valid, but it must not be", file=sys.stderr)
        elif want_invalid and "missing" not in os.path.basename(path) and "version" not in os.path.basename(path) \
                and any("is a required property" in p for p in found):
            # Refused for fields the record gained since it was made too: it
            # would be refused without the fault its name tells.
            missing = [p for p in found if "is a required property" in p]
            bad += 1
            print(f"{path}: refused also for missing fields ({'; '.join(missing)}); give it them", file=sys.stderr)
        elif not want_invalid and found:
            bad += 1
            for p in found:
                print(f"{path}: {p}", file=sys.stderr)
    if count == 0:
        print("validate_records: no record found in " + " ".join(argv[1:]), file=sys.stderr)
        return 1
    print(f"{count} record(s) checked, {bad} {'valid' if want_invalid else 'invalid'}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
