"""File paths: every argument that names a file takes what os.fspath takes
(str, bytes, os.PathLike), and the core opens the file that Python's own
open() would."""

import os

import pytest

from _ambrel_engine import (
    ActionContext,
    AmbrelKeyPair,
    AuditEntry,
    Gate,
    ManagedAuditChain,
    PublicKeyDirectory,
    SignedAuditChain,
)


class FsPath:
    """An os.PathLike that is not a pathlib path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


FORMS = {
    "str": str,
    "pathlib": lambda path: path,
    "bytes": os.fsencode,
    "PathLike[str]": lambda path: FsPath(str(path)),
    "PathLike[bytes]": lambda path: FsPath(os.fsencode(path)),
}


def key_file(pair, file, as_path):
    pair.save_to_file(as_path(file))
    assert file.exists()
    return AmbrelKeyPair.load_from_file(as_path(file)).id == pair.id


def directory_file(pair, file, as_path):
    file.write_bytes(PublicKeyDirectory.build_unsigned_manifest([pair.public_keys()]))
    return PublicKeyDirectory.from_file(as_path(file)).fetch(pair.id).id == pair.id


def signed_directory_file(pair, file, as_path):
    file.write_bytes(pair.build_signed_manifest([pair.public_keys()]))
    root = pair.public_keys().ml_dsa_verifying_key
    return PublicKeyDirectory.from_signed_file(as_path(file), root).fetch(pair.id).id == pair.id


def json_policy_file(pair, file, as_path):
    file.write_text('{"policies": [{"name": "no-exports", "effect": "refuse", '
                    '"conditions": [{"action": "customers.export"}]}]}')
    gate = Gate.from_json_file(as_path(file))
    return gate.evaluate(ActionContext("agent-7", "agent", "customers.export")).is_refuse


def audit_sink(pair, file, as_path):
    chain = ManagedAuditChain(pair, as_path(file))
    chain.append(AuditEntry("agent-7", "files.read", "permit", "ok"))
    chain.drain()
    return SignedAuditChain.verify_jsonl(file.read_bytes(), pair.public_keys()) == 1


USES = [key_file, directory_file, signed_directory_file, json_policy_file, audit_sink]

# Valid UTF-8, then a byte that is not: the name reaches Python as a str
# holding a lone surrogate, as os.listdir would return it.
FILE_NAME = os.fsdecode("clé-".encode() + b"\xff")


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("use", USES)
def test_every_path_form_reaches_the_same_file(use, form, pair, tmp_path):
    assert use(pair, tmp_path / FILE_NAME, FORMS[form])


# Each path-taking call, with its parameter's name.
PATH_CALLS = [
    (lambda path: AmbrelKeyPair.generate().save_to_file(path), "path"),
    (AmbrelKeyPair.load_from_file, "path"),
    (PublicKeyDirectory.from_file, "path"),
    (lambda path: PublicKeyDirectory.from_signed_file(path, bytes(1952)), "path"),
    (Gate.from_json_file, "path"),
    (lambda path: ManagedAuditChain(AmbrelKeyPair.generate(), path), "sink_path"),
]


@pytest.mark.parametrize("call, name", PATH_CALLS)
def test_what_is_not_a_path_is_refused_before_any_file_is_touched(call, name):
    refusals = [
        (7, TypeError, f"argument '{name}': expected str, bytes or os.PathLike, got int"),
        (None, TypeError, f"argument '{name}': expected str, bytes or os.PathLike, got NoneType"),
        (bytearray(b"/tmp/x"), TypeError, f"argument '{name}': expected str, bytes or os.PathLike, got bytearray"),
        (FsPath(7), TypeError, None),  # os.fspath's own message about __fspath__'s result
        # The C library would stop at the NUL and open "/tmp/audit".
        ("/tmp/audit\0.jsonl", ValueError, f"argument '{name}': embedded null byte"),
        (b"/tmp/audit\0.jsonl", ValueError, f"argument '{name}': embedded null byte"),
        (FsPath("/tmp/audit\0.jsonl"), ValueError, f"argument '{name}': embedded null byte"),
    ]
    for value, exc_type, message in refusals:
        with pytest.raises(exc_type) as raised:
            call(value)
        if message is not None:
            assert str(raised.value) == message


def test_a_failure_names_the_path_as_text(tmp_path):
    missing = tmp_path / "missing.json"
    for given in (missing, os.fsencode(missing)):
        with pytest.raises(ValueError) as raised:
            Gate.from_json_file(given)
        assert str(raised.value).startswith(f"cannot read JSON policy file '{missing}': [Errno 2]")
        with pytest.raises(ValueError) as raised:
            AmbrelKeyPair.load_from_file(given)
        assert str(raised.value).startswith(f"keypair load_from_file: serialization error: read key file {missing}: ")
