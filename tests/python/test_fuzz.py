"""Random input to the policy constructors: each either builds a gate or
raises ValueError with its fixed prefix, and nothing crashes."""

import json
import os
import tempfile

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _ambrel_engine import Gate

KEYS = ["policies", "policy", "name", "effect", "conditions", "priority", "description", "action",
        "identity_kind", "param_max", "field", "max", "rate_limit", "window", "time_window", "permit", "refuse"]

scalars = (st.none() | st.booleans() | st.integers(min_value=-2**70, max_value=2**70) |
           st.floats(allow_nan=True) | st.text(max_size=12) | st.sampled_from(KEYS))
trees = st.recursive(
    scalars,
    lambda children: (st.lists(children, max_size=4) |
                      st.dictionaries(st.sampled_from(KEYS) | st.text(max_size=6), children, max_size=4) |
                      st.tuples(children, children)),
    max_leaves=30,
)
# Documents close to the schema find more of its paths than free text does.
policies = st.fixed_dictionaries({
    "name": st.text(max_size=8), "effect": st.sampled_from(["permit", "refuse", "allow"]),
    "conditions": st.lists(st.dictionaries(st.sampled_from(KEYS), trees, max_size=2), max_size=3),
}, optional={"priority": scalars, "description": scalars, "extra": scalars})
documents = trees | st.fixed_dictionaries({"policies": st.lists(policies, max_size=3)})

# Hypothesis keeps its own budget; these stay well inside a test run's time.
FUZZ = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def builds_or_refuses(build, prefix):
    try:
        gate = build()
    except ValueError as exc:
        assert str(exc).startswith(prefix), str(exc)
    else:
        assert gate.evaluator_count == 2


@FUZZ
@given(documents)
def test_from_dict_on_random_trees(document):
    builds_or_refuses(lambda: Gate.from_dict(document), "policy dict parse error: ")


@FUZZ
@given(documents)
def test_from_json_string_on_random_documents(document):
    text = json.dumps(document, allow_nan=True)
    builds_or_refuses(lambda: Gate.from_json_string(text), "policy JSON parse error: ")


@FUZZ
@given(st.text(max_size=200) | st.text(alphabet="[]{}=.,\"'\n #abcdefgpolicy-_0123456789", max_size=200))
def test_toml_and_json_constructors_on_random_text(text):
    builds_or_refuses(lambda: Gate(text), "policy parse error: ")
    builds_or_refuses(lambda: Gate.from_json_string(text), "policy JSON parse error: ")


@FUZZ
@given(st.binary(max_size=120))
def test_from_json_file_on_random_bytes(data):
    fd, path = tempfile.mkstemp(suffix=".json")
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
        try:
            Gate.from_json_file(path)
        except ValueError as exc:
            assert str(exc).startswith((f"cannot read JSON policy file '{path}': ", "policy JSON parse error: "))
    finally:
        os.unlink(path)


# ------------------------------------------------------------ crypto decoders

from _ambrel_engine import (  # noqa: E402
    AmbrelKeyPair,
    DirectoryTokenVerifier,
    PermitToken,
    PqTokenSigner,
    PublicKeyBundle,
    PublicKeyDirectory,
    SecureChannel,
)

_PAIR = AmbrelKeyPair.generate()
_PEER = AmbrelKeyPair.generate()
_CHANNEL = SecureChannel(_PAIR, _PEER.public_keys())
_SIGNER = PqTokenSigner.from_keypair_hybrid(_PAIR)
_VERIFIER = DirectoryTokenVerifier(PublicKeyDirectory.in_memory([_PAIR.public_keys()]))
_TOKEN = PermitToken("5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20", "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e21", 0, 30, "a")

# Near misses of real encodings reach deeper than uniform noise.
_VALID = [_PAIR.to_secret_bytes(), _PAIR.public_keys().to_bytes(), _SIGNER.sign(_TOKEN),
          SecureChannel(_PEER, _PAIR.public_keys()).send_signed(b"x", "c", "r")]


@st.composite
def damaged(draw):
    data = bytearray(draw(st.sampled_from(_VALID)))
    for _ in range(draw(st.integers(1, 4))):
        position = draw(st.integers(0, len(data) - 1))
        data[position] = draw(st.integers(0, 255))
    cut = draw(st.integers(0, len(data)))
    return bytes(data[:cut]) if draw(st.booleans()) else bytes(data)


CRYPTO_CALLS = [
    ("keypair from_secret_bytes: ", AmbrelKeyPair.from_secret_bytes),
    ("bundle from_bytes: ", PublicKeyBundle.from_bytes),
    ("bundle from_json: ", lambda data: PublicKeyBundle.from_json(data.decode("utf-8", "replace"))),
    ("verify failed: ", lambda data: _SIGNER.verify(_TOKEN, data)),
    ("verify failed: ", lambda data: _VERIFIER.verify(_TOKEN, data)),
    (("sealed payload parse failed: ", "receive_data failed: "), _CHANNEL.receive_data),
    (("sealed payload parse failed: ", "receive_signed failed: "), lambda data: _CHANNEL.receive_signed(data, "c")),
]


@FUZZ
@given(st.binary(max_size=300) | damaged())
def test_crypto_decoders_refuse_bad_bytes_with_their_prefix(data):
    for prefix, call in CRYPTO_CALLS:
        try:
            call(data)
        except ValueError as exc:
            assert str(exc).startswith(prefix), str(exc)


_ROOT_KEY = _PEER.public_keys().ml_dsa_verifying_key
_VALID_MANIFESTS = [PublicKeyDirectory.build_unsigned_manifest([_PAIR.public_keys()]),
                    _PEER.build_signed_manifest([_PAIR.public_keys()])]


@FUZZ
@given(st.binary(max_size=200) | st.sampled_from(_VALID_MANIFESTS).flatmap(
    lambda m: st.integers(0, len(m)).map(lambda cut: m[:cut])))
def test_directory_loaders_refuse_bad_files_with_their_prefix(data):
    fd, path = tempfile.mkstemp(suffix=".json")
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
        for load in (lambda: PublicKeyDirectory.from_file(path),
                     lambda: PublicKeyDirectory.from_signed_file(path, _ROOT_KEY)):
            try:
                load()
            except ValueError as exc:
                assert str(exc).startswith("directory load: "), str(exc)
    finally:
        os.unlink(path)
