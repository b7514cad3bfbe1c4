"""The crypto-facing classes: key pairs and bundles, token signing, key
directories with the directory verifier, and the secure channel."""

import json
import os
import stat
import time

import pytest

from _ambrel_engine import (
    ActionContext,
    AmbrelKeyPair,
    DirectoryTokenVerifier,
    Gate,
    PermitToken,
    PqTokenSigner,
    PublicKeyBundle,
    PublicKeyDirectory,
    SecureChannel,
)

PERMIT_ALL = "[[policies]]\nname = 'all'\neffect = 'permit'\nconditions = []\n"


def permit_token(signer=None):
    gate = Gate(PERMIT_ALL, token_signer=signer)
    return gate.evaluate(ActionContext("agent-7", "agent", "files.read")).permit_token


def test_key_pairs_report_their_identity_and_expiry(pair):
    assert pair.id.startswith("ambrel-key-") and len(pair.id) == 47
    assert pair.expires_at is None and not pair.is_expired
    assert repr(pair) == f"AmbrelKeyPair(id={pair.id}, expired=false)"
    assert AmbrelKeyPair.generate().id != pair.id

    expiring = AmbrelKeyPair.generate_with_expiry(0)
    assert expiring.expires_at == expiring.created_at
    time.sleep(0.01)
    assert expiring.is_expired and repr(expiring).endswith("expired=true)")
    assert AmbrelKeyPair.generate_with_expiry(-5).is_expired
    with pytest.raises(RuntimeError, match="^keypair generation: "):
        AmbrelKeyPair.generate_with_expiry(2**62)


def test_blobs_json_and_key_files_round_trip(pair, tmp_path):
    restored = AmbrelKeyPair.from_secret_bytes(pair.to_secret_bytes())
    assert (restored.id, restored.created_at) == (pair.id, pair.created_at)
    assert restored.public_keys().to_json() == pair.public_keys().to_json()

    bundle = pair.public_keys()
    assert repr(bundle) == f"PublicKeyBundle(id={pair.id}, ml_dsa_vk=1952B, ml_kem_ek=1184B, ed25519_vk=32B, x25519_pk=32B)"
    for copy in (PublicKeyBundle.from_bytes(bundle.to_bytes()), PublicKeyBundle.from_json(bundle.to_json())):
        assert (copy.id, copy.ml_dsa_verifying_key, copy.ml_kem_encapsulation_key, copy.ed25519_verifying_key,
                copy.x25519_public_key, copy.created_at, copy.expires_at) == (
            bundle.id, bundle.ml_dsa_verifying_key, bundle.ml_kem_encapsulation_key, bundle.ed25519_verifying_key,
            bundle.x25519_public_key, bundle.created_at, None)

    path = tmp_path / "key.amsk"
    path.write_bytes(b"old")
    os.chmod(path, 0o644)
    pair.save_to_file(str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert AmbrelKeyPair.load_from_file(str(path)).id == pair.id


@pytest.mark.parametrize("call, exc_type, message", [
    (lambda: AmbrelKeyPair.from_secret_bytes(b"AMSK"), ValueError,
     "keypair from_secret_bytes: serialization error: keypair blob too short for header"),
    (lambda: AmbrelKeyPair.from_secret_bytes(AmbrelKeyPair.generate().public_keys().to_bytes()), ValueError,
     "keypair from_secret_bytes: serialization error: keypair magic mismatch (not a AMSK blob)"),
    (lambda: PublicKeyBundle.from_bytes(b"AMPB\x02{}"), ValueError,
     "bundle from_bytes: serialization error: unsupported public bundle version 2, expected 1"),
    (lambda: PublicKeyBundle.from_bytes(os.urandom(64)), ValueError, "bundle from_bytes: "),
    (lambda: PublicKeyBundle.from_json("{}"), ValueError, "bundle from_json: "),
    (lambda: AmbrelKeyPair.load_from_file("/nonexistent/key"), ValueError,
     "keypair load_from_file: serialization error: read key file /nonexistent/key: "),
    (lambda: AmbrelKeyPair.generate().save_to_file("/nonexistent/dir/key"), RuntimeError,
     "keypair save_to_file: serialization error: open key file /nonexistent/dir/key: "),
])
def test_key_material_failures_carry_their_prefixes(call, exc_type, message):
    with pytest.raises(exc_type) as raised:
        call()
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("make_signer", [PqTokenSigner.generate_pq_only, PqTokenSigner.generate_hybrid])
def test_gate_tokens_are_signed_and_verify(make_signer):
    signer = make_signer()
    token = permit_token(signer)
    assert token.signature is not None
    signer.verify(token, token.signature)
    assert signer.sign(token) == token.signature  # deterministic

    rebuilt = PermitToken(token.token_id, token.evaluation_id, token.issued_at, token.expires_at, "files.write")
    with pytest.raises(ValueError) as raised:
        signer.verify(rebuilt, token.signature)
    assert str(raised.value) == (
        "verify failed: serialization error: signature verification failed: ML-DSA-65: signature error")


def test_signers_report_their_mode_and_key_id(pair):
    hybrid = PqTokenSigner.from_keypair_hybrid(pair)
    pq_only = PqTokenSigner.from_keypair_pq_only(pair, key_id="rotating-1")
    assert (hybrid.is_hybrid, hybrid.key_id, pq_only.is_hybrid, pq_only.key_id) == (
        True, pair.id, False, "rotating-1")


def reencoded(envelope, **members):
    """The envelope JSON with members replaced (None drops the member)."""
    fields = json.loads(envelope)
    fields.update(members)
    return json.dumps({k: v for k, v in fields.items() if v is not None}).encode()


def flipped(values, index=0):
    return [v ^ 1 if i == index else v for i, v in enumerate(values)]


# Each case: what fails, given the pair, its two signers and an unsigned
# token; the exception type; the exact message, or its start when it ends
# in ": " (the rest is the envelope reader's or the curve library's text).
SIGNER_FAILURES = [
    ("ML-DSA seed of 31 bytes",
     lambda pair, hybrid, pq_only, token: PqTokenSigner.pq_only(
         bytes(31), pair.public_keys().ml_dsa_verifying_key, "k").sign(token),
     RuntimeError, "sign failed: serialization error: key generation failed: ML-DSA seed must be 32 bytes, got 31"),
    ("Ed25519 seed of 31 bytes",
     lambda pair, hybrid, pq_only, token: PqTokenSigner.hybrid(
         bytes(32), b"", bytes(31), b"", "k").sign(token),
     RuntimeError, "sign failed: serialization error: signing failed: Ed25519 seed must be 32 bytes, got 31"),
    ("ML-DSA verifying key of 5 bytes",
     lambda pair, hybrid, pq_only, token: PqTokenSigner.pq_only(bytes(32), bytes(5), "k").verify(
         token, pq_only.sign(token)),
     ValueError, "verify failed: serialization error: key generation failed: "
                 "invalid ML-DSA VK bytes: could not convert slice to array"),
    ("an empty object as envelope",
     lambda pair, hybrid, pq_only, token: pq_only.verify(token, b"{}"),
     ValueError, "verify failed: serialization error: token envelope parse: "),
    ("no JSON at all",
     lambda pair, hybrid, pq_only, token: hybrid.verify(token, b"\xff"),
     ValueError, "verify failed: serialization error: token envelope parse: "),
    ("PQ-only envelope on a hybrid signer",
     lambda pair, hybrid, pq_only, token: hybrid.verify(token, pq_only.sign(token)),
     ValueError, "verify failed: serialization error: hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'"),
    ("hybrid envelope on a PQ-only signer",
     lambda pair, hybrid, pq_only, token: pq_only.verify(token, hybrid.sign(token)),
     ValueError, "verify failed: serialization error: PQ-only verifier expected 'ml-dsa-65', got 'ml-dsa-65+ed25519'"),
    ("forged ML-DSA signature",
     lambda pair, hybrid, pq_only, token: pq_only.verify(token, reencoded(
         pq_only.sign(token), ml_dsa_signature=flipped(json.loads(pq_only.sign(token))["ml_dsa_signature"]))),
     ValueError, "verify failed: serialization error: signature verification failed: ML-DSA-65: signature error"),
    ("ML-DSA signature cut short",
     lambda pair, hybrid, pq_only, token: pq_only.verify(token, reencoded(
         pq_only.sign(token), ml_dsa_signature=json.loads(pq_only.sign(token))["ml_dsa_signature"][:-1])),
     ValueError, "verify failed: serialization error: signature verification failed: "
                 "ML-DSA sig encoding: could not convert slice to array"),
    ("hybrid envelope without its Ed25519 signature",
     lambda pair, hybrid, pq_only, token: hybrid.verify(token, reencoded(hybrid.sign(token), ed25519_signature=None)),
     ValueError, "verify failed: serialization error: hybrid envelope missing Ed25519 signature"),
    ("forged Ed25519 signature",
     lambda pair, hybrid, pq_only, token: hybrid.verify(token, reencoded(
         hybrid.sign(token), ed25519_signature=flipped(json.loads(hybrid.sign(token))["ed25519_signature"]))),
     ValueError, "verify failed: serialization error: signature verification failed: Ed25519: signature error: "),
]


@pytest.mark.parametrize("fail, exc_type, message", [c[1:] for c in SIGNER_FAILURES],
                         ids=[c[0] for c in SIGNER_FAILURES])
def test_signer_failures_show_the_serialization_error_text(pair, fail, exc_type, message):
    hybrid = PqTokenSigner.from_keypair_hybrid(pair)
    pq_only = PqTokenSigner.from_keypair_pq_only(pair)
    with pytest.raises(exc_type) as raised:
        fail(pair, hybrid, pq_only, permit_token())
    if message.endswith(": "):
        assert str(raised.value).startswith(message)
    else:
        assert str(raised.value) == message


def test_a_signer_that_cannot_sign_makes_the_gate_refuse(pair):
    short_seed = PqTokenSigner.pq_only(bytes(31), pair.public_keys().ml_dsa_verifying_key, "k")
    gate = Gate(PERMIT_ALL, token_signer=short_seed)
    refused = gate.evaluate(ActionContext("a", "agent", "x"))
    assert (refused.code, refused.evaluator) == ("IDENTITY_FAILED", "gate")


def test_directories_resolve_keys_for_the_verifier(pair, tmp_path):
    signer = PqTokenSigner.from_keypair_hybrid(pair)
    token = permit_token(signer)
    directory = PublicKeyDirectory.in_memory()
    verifier = DirectoryTokenVerifier(directory)
    with pytest.raises(ValueError) as raised:
        verifier.verify(token, token.signature)
    assert str(raised.value) == f"verify failed: public key not found for id '{pair.id}'"

    directory.insert(pair.public_keys())  # the verifier shares the directory
    verifier.verify(token, token.signature)
    with pytest.raises(ValueError, match="^verify failed: algorithm mismatch: "):
        DirectoryTokenVerifier(directory, hybrid=False).verify(token, token.signature)
    assert directory.remove(pair.id) is True and directory.remove(pair.id) is False
    assert len(PublicKeyDirectory.in_memory()) == 0
    assert repr(PublicKeyDirectory.in_memory()) == "PublicKeyDirectory(kind=in_memory, length=0)"
    assert PublicKeyDirectory.in_memory().reload() is None

    root = AmbrelKeyPair.generate()
    signed = tmp_path / "directory.json"
    signed.write_bytes(root.build_signed_manifest([pair.public_keys()]))
    from_file = PublicKeyDirectory.from_signed_file(str(signed), root.public_keys().ml_dsa_verifying_key)
    assert (from_file.length, from_file.is_empty, repr(from_file)) == (
        1, False, "PublicKeyDirectory(kind=file, length=1)")
    DirectoryTokenVerifier(from_file).verify(token, token.signature)
    with pytest.raises(ValueError) as raised:
        from_file.insert(pair.public_keys())
    assert str(raised.value) == "insert only supported on in-memory directories"
    with pytest.raises(ValueError) as raised:
        from_file.remove(pair.id)
    assert str(raised.value) == "remove only supported on in-memory directories"

    signed.write_text("not json")
    with pytest.raises(ValueError, match="^directory reload: public key directory corrupt: "):
        from_file.reload()
    assert from_file.fetch(pair.id).id == pair.id  # the last good set stays in use
    with pytest.raises(ValueError, match="^directory load: public key directory: root signature invalid"):
        signed.write_bytes(AmbrelKeyPair.generate().build_signed_manifest([pair.public_keys()]))
        PublicKeyDirectory.from_signed_file(str(signed), root.public_keys().ml_dsa_verifying_key)

    unsigned = tmp_path / "unsigned.json"
    unsigned.write_bytes(PublicKeyDirectory.build_unsigned_manifest([pair.public_keys()]))
    assert PublicKeyDirectory.from_file(str(unsigned)).fetch(pair.id).id == pair.id
    with pytest.raises(ValueError, match="^directory fetch: public key not found for id 'nope'"):
        PublicKeyDirectory.from_file(str(unsigned)).fetch("nope")


def test_secure_channel_flows_between_two_services():
    alice, bob = AmbrelKeyPair.generate(), AmbrelKeyPair.generate()
    to_bob = SecureChannel(alice, bob.public_keys())
    from_alice = SecureChannel(bob, alice.public_keys())
    assert repr(to_bob) == f"SecureChannel(local={alice.id}, remote={bob.id})"

    sealed = to_bob.send_data(b"hello")
    assert from_alice.receive_data(sealed) == b"hello"
    assert from_alice.receive_data(sealed) == b"hello"  # no replay tracking for plain data

    signed = to_bob.send_signed(b"transfer 10", "payments", "req-1")
    assert from_alice.receive_signed(signed, "payments") == b"transfer 10"
    with pytest.raises(ValueError, match="^receive_signed failed: replay detected: nonce "):
        from_alice.receive_signed(signed, "payments")
    with pytest.raises(ValueError, match="^receive_signed failed: "):
        from_alice.receive_signed(sealed, "payments")
    with pytest.raises(ValueError, match="^sealed payload parse failed: "):
        from_alice.receive_data(b"not json")
    with pytest.raises(ValueError, match="^receive_data failed: decryption failed: recipient key id mismatch"):
        to_bob.receive_data(sealed)


def test_secure_channel_can_refuse_payloads_by_age():
    alice, bob = AmbrelKeyPair.generate(), AmbrelKeyPair.generate()
    to_bob = SecureChannel(alice, bob.public_keys())
    signed = to_bob.send_signed(b"transfer 10", "payments", "req-1")

    # A fresh payload is younger than a minute; nothing is younger than zero seconds.
    assert SecureChannel(bob, alice.public_keys(), max_message_age_secs=60).receive_signed(signed, "payments")
    stale = SecureChannel(bob, alice.public_keys(), max_message_age_secs=0)
    with pytest.raises(
        ValueError, match="^receive_signed failed: signature verification failed: signed payload is older than 0 seconds$"
    ):
        stale.receive_signed(signed, "payments")

    with pytest.raises(OverflowError, match="max_message_age_secs"):
        SecureChannel(bob, alice.public_keys(), max_message_age_secs=-1)
    with pytest.raises(TypeError, match="max_message_age_secs"):
        SecureChannel(bob, alice.public_keys(), max_message_age_secs="60")
    with pytest.raises(TypeError):
        SecureChannel(bob, alice.public_keys(), 60)  # keyword only
