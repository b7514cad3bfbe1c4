# The crypto-facing classes: AmbrelKeyPair, PublicKeyBundle, PqTokenSigner,
# PublicKeyDirectory, DirectoryTokenVerifier and SecureChannel.




cdef inline bytes _bytes_of(const string& s):
    return s  # Cython copies a std::string into a new bytes object


cdef inline bytes _bytes_of_vector(const pq.Bytes& data):
    return (<const char*>data.data())[:data.size()]


cdef inline bytes _bytes_of_secret(const pq.SecretBytes& data):
    # The copy is Python's; the core's buffer wipes itself.
    return (<const char*>data.data())[:data.size()]


cdef object _time_or_none(const optional[core.UtcTime]& time):
    return time.value().unix_seconds() if time.has_value() else None


cdef vector[pq.PublicKeyBundle] _bundle_list(object bundles, str arg) except *:
    cdef vector[pq.PublicKeyBundle] out
    _require_sequence(bundles, arg, "a sequence of PublicKeyBundle")
    for item in bundles:
        if type(item) is not PublicKeyBundle:
            _wrong_type(arg, "PublicKeyBundle", item)
        out.push_back((<PublicKeyBundle>item).bundle)
    return out


cdef inline int _raise(type exc, str prefix, const string& error) except -1:
    raise exc(prefix + _text(error))


@cython.final
@cython.auto_pickle(False)
cdef class AmbrelKeyPair:
    """An Ambrel key pair: ML-DSA-65 + ML-KEM-768 + Ed25519 + X25519.

Holds both secret and public keys. Share only public_keys() with verifiers,
never the pair. Construct with generate() (no expiry) or
generate_with_expiry(seconds), or restore one with from_secret_bytes or
load_from_file. Use one pair per role (token signing, each channel
endpoint, the audit writer, the directory root)."""

    cdef pq.KeyPairHandle pair

    def __cinit__(self, *args):
        _require_internal(args, "cannot create 'AmbrelKeyPair' instances; use generate()")

    @staticmethod
    cdef AmbrelKeyPair wrap(pq.KeyPairHandle handle):
        cdef AmbrelKeyPair out = AmbrelKeyPair.__new__(AmbrelKeyPair, _INTERNAL)
        out.pair = handle
        return out

    @classmethod
    @cython.binding(True)
    def generate(cls):
        """Returns a fresh key pair without expiry."""
        return AmbrelKeyPair.wrap(pq.keypair_generate())

    @classmethod
    @cython.binding(True)
    def generate_with_expiry(cls, seconds):
        """Returns a fresh key pair that expires `seconds` (an int, possibly 0 or
negative) after its creation. Only DirectoryTokenVerifier acts on the
expiry.

Raises RuntimeError "keypair generation: ..." when the expiry is not a
representable time."""
        cdef core.Result[pq.KeyPairHandle, pq.PqError] made = pq.keypair_generate_with_expiry(
            to_i64(seconds, "seconds"))
        if not made.has_value():
            _raise(RuntimeError, "keypair generation: ", made.error().to_string())
        return AmbrelKeyPair.wrap(made.value())

    def public_keys(self):
        """Returns the PublicKeyBundle: the safe-to-share half, for verifiers and
encryption senders."""
        return PublicKeyBundle.wrap(self.pair.get().public_keys())

    def build_signed_manifest(self, bundles):
        """A directory manifest over `bundles`, signed with this pair's ML-DSA-65 key.

The seed never crosses into Python. Load the result with
PublicKeyDirectory.from_signed_file(path, root_vk), root_vk being this pair's
ML-DSA verifying key (public_keys().ml_dsa_verifying_key). Returns the
manifest's JSON as bytes.

Raises RuntimeError "build manifest: ..."."""
        cdef vector[pq.PublicKeyBundle] items = _bundle_list(bundles, "bundles")
        cdef core.Result[string, pq.PqError] built = pq.build_signed_manifest(items,
                                                                            self.pair.get().ml_dsa_signing_key())
        if not built.has_value():
            _raise(RuntimeError, "build manifest: ", built.error().to_string())
        return _bytes_of(built.value())

    def to_secret_bytes(self):
        """Returns the secret key-pair blob as bytes ("AMSK", a version byte, then
JSON). It holds every secret key in clear: seal it before persisting it,
or prefer save_to_file."""
        return _bytes_of_secret(self.pair.get().to_secret_bytes())

    @classmethod
    @cython.binding(True)
    def from_secret_bytes(cls, data):
        """Decodes a blob made by to_secret_bytes (bytes) into a key pair with
the same id, keys and times. The caller's copy of the blob stays as it is.

Raises ValueError "keypair from_secret_bytes: ..."."""
        cdef string blob = to_bytes_arg(data, "data")
        cdef core.Result[pq.KeyPairHandle, pq.PqError] decoded
        try:
            decoded = pq.keypair_from_secret_bytes(blob)
        finally:
            pq.wipe(blob)
        if not decoded.has_value():
            _raise(ValueError, "keypair from_secret_bytes: ", decoded.error().to_string())
        return AmbrelKeyPair.wrap(decoded.value())

    def save_to_file(self, path):
        """Writes the secret blob to the key file at path (a str, bytes or os.PathLike), created with
mode 0600 and synced to disk. An existing file is tightened to owner-only
but never widened; the transient buffer is zeroed after the write.

Raises RuntimeError "keypair save_to_file: ..."."""
        cdef pq.PqStatus saved = self.pair.get().save_to_file(to_path(path, "path"))
        if not saved.has_value():
            _raise(RuntimeError, "keypair save_to_file: ", saved.error().to_string())

    @classmethod
    @cython.binding(True)
    def load_from_file(cls, path):
        """Reads a key file written by save_to_file and returns its key pair.

Raises ValueError "keypair load_from_file: ..." when the file cannot be
read or decoded."""
        cdef core.Result[pq.KeyPairHandle, pq.PqError] loaded = pq.keypair_load(to_path(path, "path"))
        if not loaded.has_value():
            _raise(ValueError, "keypair load_from_file: ", loaded.error().to_string())
        return AmbrelKeyPair.wrap(loaded.value())

    @property
    def id(self):
        """The key id."""
        return _text(self.pair.get().id())

    @property
    def created_at(self):
        """Creation time, Unix seconds."""
        return self.pair.get().created_at().unix_seconds()

    @property
    def expires_at(self):
        """Expiry time in Unix seconds, or None when the pair never expires."""
        return _time_or_none(self.pair.get().expires_at())

    @property
    def is_expired(self):
        """True if this keypair has passed its expiry."""
        return self.pair.get().is_expired()

    def __repr__(self):
        return f"AmbrelKeyPair(id={self.id}, expired={'true' if self.is_expired else 'false'})"


@cython.final
@cython.auto_pickle(False)
cdef class PublicKeyBundle:
    """The safe-to-share half of a key pair: the ML-DSA-65 verifying key, the
ML-KEM-768 encapsulation key, the Ed25519 verifying key and the X25519 public
key, for services that only verify signatures or encrypt to the key owner."""

    cdef pq.PublicKeyBundle bundle

    def __init__(self):
        raise TypeError("cannot create 'PublicKeyBundle' instances; use AmbrelKeyPair.public_keys()")

    @staticmethod
    cdef PublicKeyBundle wrap(const pq.PublicKeyBundle& bundle):
        cdef PublicKeyBundle out = PublicKeyBundle.__new__(PublicKeyBundle)
        out.bundle = bundle
        return out

    def to_bytes(self):
        """Returns the public bundle blob as bytes ("AMPB", a version byte, then
the bundle JSON): self-describing, public material only."""
        return _bytes_of_vector(self.bundle.to_bytes())

    @classmethod
    @cython.binding(True)
    def from_bytes(cls, data):
        """Decodes a blob made by to_bytes (bytes) and returns the bundle.

Raises ValueError "bundle from_bytes: ..."."""
        cdef string blob = to_bytes_arg(data, "data")
        cdef core.Result[pq.PublicKeyBundle, pq.PqError] decoded = pq.PublicKeyBundle.from_bytes(pq.span_of(blob))
        if not decoded.has_value():
            _raise(ValueError, "bundle from_bytes: ", decoded.error().to_string())
        return PublicKeyBundle.wrap(decoded.value())

    def to_json(self):
        """Returns the bundle JSON as a str, the shape a control plane carries in
an enrolment payload and the element of directory files."""
        return _text(self.bundle.to_json())

    @classmethod
    @cython.binding(True)
    def from_json(cls, data):
        """Decodes bundle JSON (a str) and returns the bundle; unknown members
are ignored.

Raises ValueError "bundle from_json: ..."."""
        cdef core.Result[pq.PublicKeyBundle, pq.PqError] decoded = pq.PublicKeyBundle.from_json(
            to_text(data, "data"))
        if not decoded.has_value():
            _raise(ValueError, "bundle from_json: ", decoded.error().to_string())
        return PublicKeyBundle.wrap(decoded.value())

    @property
    def id(self):
        """The key id."""
        return _text(self.bundle.id)

    @property
    def ml_dsa_verifying_key(self):
        """ML-DSA-65 verifying key."""
        return _bytes_of_vector(self.bundle.ml_dsa_verifying_key)

    @property
    def ml_kem_encapsulation_key(self):
        """ML-KEM-768 encapsulation key."""
        return _bytes_of_vector(self.bundle.ml_kem_encapsulation_key)

    @property
    def ed25519_verifying_key(self):
        """Ed25519 verifying key."""
        return _bytes_of_vector(self.bundle.ed25519_verifying_key)

    @property
    def x25519_public_key(self):
        """X25519 public key."""
        return _bytes_of_vector(self.bundle.x25519_public_key)

    @property
    def created_at(self):
        """Creation time, Unix seconds."""
        return self.bundle.created_at.unix_seconds()

    @property
    def expires_at(self):
        """Expiry time in Unix seconds, or None."""
        return _time_or_none(self.bundle.expires_at)

    def __repr__(self):
        return (f"PublicKeyBundle(id={self.id}, ml_dsa_vk={self.bundle.ml_dsa_verifying_key.size()}B, "
                f"ml_kem_ek={self.bundle.ml_kem_encapsulation_key.size()}B, "
                f"ed25519_vk={self.bundle.ed25519_verifying_key.size()}B, "
                f"x25519_pk={self.bundle.x25519_public_key.size()}B)")


cdef optional[string] _optional_key_id(object key_id) except *:
    return to_optional_text(key_id, "key_id")


@cython.final
@cython.auto_pickle(False)
cdef class PqTokenSigner:
    """Permit-token signer exposing sign and verify.

Construct with pq_only(...) (ML-DSA-65 only) or hybrid(...) (ML-DSA-65 +
Ed25519) from raw keys, from_keypair_pq_only / from_keypair_hybrid from an
AmbrelKeyPair; generate_pq_only() and generate_hybrid() create a fresh key
pair internally for tests and quick starts. Pass it as Gate's token_signer.

Signatures are JSON envelopes naming the key id and the algorithm. verify
checks signatures only, never the token's expiry."""

    cdef pq.SignerHandle signer

    def __cinit__(self, *args):
        _require_internal(args, "cannot create 'PqTokenSigner' instances; use pq_only() or hybrid()")

    @staticmethod
    cdef PqTokenSigner wrap(pq.SignerHandle handle):
        cdef PqTokenSigner out = PqTokenSigner.__new__(PqTokenSigner, _INTERNAL)
        out.signer = handle
        return out

    @classmethod
    @cython.binding(True)
    def pq_only(cls, ml_dsa_signing_key, ml_dsa_verifying_key, key_id):
        """A PQ-only signer from raw keys: the 32-byte ML-DSA-65 seed, the
1952-byte verifying key (byte sequences) and the key id stamped into every
envelope. Keys are stored unchanged and checked when used, so a wrong
length fails in sign or verify."""
        cdef string seed = to_byte_sequence(ml_dsa_signing_key, "ml_dsa_signing_key")
        cdef string verifying_key
        try:
            verifying_key = to_byte_sequence(ml_dsa_verifying_key, "ml_dsa_verifying_key")
            return PqTokenSigner.wrap(pq.signer_pq_only(seed, verifying_key, to_text(key_id, "key_id")))
        finally:
            pq.wipe(seed)

    @classmethod
    @cython.binding(True)
    def hybrid(cls, ml_dsa_signing_key, ml_dsa_verifying_key, ed25519_signing_key, ed25519_verifying_key, key_id):
        """A hybrid (ML-DSA-65 + Ed25519) signer from raw keys: ML-DSA-65 seed
and verifying key, Ed25519 seed and verifying key (byte sequences), and
the key id. Keys are checked when used."""
        cdef string seed = to_byte_sequence(ml_dsa_signing_key, "ml_dsa_signing_key")
        cdef string verifying_key, ed_seed, ed_key
        try:
            verifying_key = to_byte_sequence(ml_dsa_verifying_key, "ml_dsa_verifying_key")
            ed_seed = to_byte_sequence(ed25519_signing_key, "ed25519_signing_key")
            ed_key = to_byte_sequence(ed25519_verifying_key, "ed25519_verifying_key")
            return PqTokenSigner.wrap(pq.signer_hybrid(seed, verifying_key, ed_seed, ed_key, to_text(key_id, "key_id")))
        finally:
            pq.wipe(seed)
            pq.wipe(ed_seed)

    @classmethod
    @cython.binding(True)
    def generate_pq_only(cls, key_id=None):
        """A PQ-only signer over a fresh key pair. For production, persist a key
pair and use pq_only instead."""
        cdef optional[string] id_text = _optional_key_id(key_id)
        return PqTokenSigner.wrap(pq.signer_from_keypair(pq.keypair_generate().get()[0], False, id_text))

    @classmethod
    @cython.binding(True)
    def generate_hybrid(cls, key_id=None):
        """A hybrid signer over a fresh key pair. For production, persist a key
pair and use hybrid instead."""
        cdef optional[string] id_text = _optional_key_id(key_id)
        return PqTokenSigner.wrap(pq.signer_from_keypair(pq.keypair_generate().get()[0], True, id_text))

    @classmethod
    @cython.binding(True)
    def from_keypair_pq_only(cls, keypair, key_id=None):
        """A PQ-only signer over the pair's ML-DSA-65 keys; key_id defaults to
the pair's id."""
        if type(keypair) is not AmbrelKeyPair:
            _wrong_type("keypair", "AmbrelKeyPair", keypair)
        cdef optional[string] id_text = _optional_key_id(key_id)
        return PqTokenSigner.wrap(pq.signer_from_keypair((<AmbrelKeyPair>keypair).pair.get()[0], False, id_text))

    @classmethod
    @cython.binding(True)
    def from_keypair_hybrid(cls, keypair, key_id=None):
        """A hybrid signer over the pair's ML-DSA-65 and Ed25519 keys; key_id
defaults to the pair's id."""
        if type(keypair) is not AmbrelKeyPair:
            _wrong_type("keypair", "AmbrelKeyPair", keypair)
        cdef optional[string] id_text = _optional_key_id(key_id)
        return PqTokenSigner.wrap(pq.signer_from_keypair((<AmbrelKeyPair>keypair).pair.get()[0], True, id_text))

    def sign(self, token):
        """Returns the signed-token envelope (bytes of compact JSON) over the
token's canonical bytes. Deterministic; the token is not modified; store
the bytes, e.g. as a PermitToken's signature.

Raises RuntimeError "sign failed: ..." (for example a seed of the wrong
length)."""
        if type(token) is not PermitToken:
            _wrong_type("token", "PermitToken", token)
        cdef core.Result[pq.Bytes, core.GateError] signed = self.signer.get().sign((<PermitToken>token).token)
        if not signed.has_value():
            _raise(RuntimeError, "sign failed: ", signed.error().to_string())
        return _bytes_of_vector(signed.value())

    def verify(self, token, signature):
        """Verifies envelope bytes (bytes) against the token with this signer's
keys; returns None. The envelope's algorithm must be this signer's mode.
Only signatures are checked: the token's expires_at is not compared with
the clock, and the envelope's key_id not with this signer's.

Raises ValueError "verify failed: ..." on any failure."""
        if type(token) is not PermitToken:
            _wrong_type("token", "PermitToken", token)
        cdef core.GateStatus verified = self.signer.get().verify((<PermitToken>token).token,
                                                                 pq.to_bytes(to_bytes_arg(signature, "signature")))
        if not verified.has_value():
            _raise(ValueError, "verify failed: ", verified.error().to_string())

    @property
    def key_id(self):
        """The key id stamped into every envelope."""
        return _text(self.signer.get().key_id())

    @property
    def is_hybrid(self):
        """True for hybrid signers (named so because `hybrid` is the class method)."""
        return self.signer.get().is_hybrid()


@cython.final
@cython.auto_pickle(False)
cdef class PublicKeyDirectory:
    """Public-key distribution for downstream verifiers: resolves the key_id
stamped in every signed token envelope to a PublicKeyBundle.

Three backings: in_memory(bundles=[...]) (mutable through insert / remove),
from_file(path) (an unsigned JSON array of bundles, safe only when the file
is local) and from_signed_file(path, root_ml_dsa_verifying_key) (a
root-signed manifest, rejected at load unless its ML-DSA-65 signature
verifies). Every fetch error raises ValueError so that unverifiable tokens
are refused. A signed file can be replaced by an older file signed by the
same root; guard its write access."""

    cdef pq.DirectoryHandle directory

    def __cinit__(self, *args):
        _require_internal(args, "cannot create 'PublicKeyDirectory' instances; use in_memory() or from_file()")

    @staticmethod
    cdef PublicKeyDirectory wrap(const pq.DirectoryHandle& handle):
        cdef PublicKeyDirectory out = PublicKeyDirectory.__new__(PublicKeyDirectory, _INTERNAL)
        out.directory = handle
        return out

    # Only an in-memory directory changes in place.
    cdef pq.InMemoryPublicKeyDirectory* _in_memory(self, str method) except NULL:
        if self.directory.get().kind() != pq.DirectoryKind.kInMemory:
            raise ValueError(f"{method} only supported on in-memory directories")
        return <pq.InMemoryPublicKeyDirectory*>self.directory.get()

    @classmethod
    @cython.binding(True)
    def in_memory(cls, bundles=()):
        """Returns an in-memory directory holding copies of the bundles (a
sequence of PublicKeyBundle); of several with one id the last wins."""
        return PublicKeyDirectory.wrap(pq.directory_in_memory(_bundle_list(bundles, "bundles")))

    @classmethod
    @cython.binding(True)
    def from_file(cls, path):
        """Loads an unsigned JSON array of bundles from path and returns the
directory. The file is trusted as it is: use it only where nobody else can
write it.

Raises ValueError "directory load: ..."."""
        return _directory_from_file(to_path(path, "path"), optional[string]())

    @classmethod
    @cython.binding(True)
    def from_signed_file(cls, path, root_ml_dsa_verifying_key):
        """Loads a root-signed manifest from path, verifying its ML-DSA-65
signature against the pinned root verifying key (a byte sequence), and
returns the directory.

Raises ValueError "directory load: ..." (unreadable file, bad JSON, a root
key of the wrong length, or "public key directory: root signature
invalid")."""
        cdef string path_text = to_path(path, "path")
        cdef optional[string] root = to_byte_sequence(root_ml_dsa_verifying_key, "root_ml_dsa_verifying_key")
        return _directory_from_file(path_text, root)

    def fetch(self, key_id):
        """Returns a copy of the PublicKeyBundle stored for key_id.

Raises ValueError "directory fetch: public key not found for id '...'"."""
        cdef core.Result[pq.PublicKeyBundle, pq.DirectoryError] found = self.directory.get().fetch(
            to_text(key_id, "key_id"))
        if not found.has_value():
            _raise(ValueError, "directory fetch: ", found.error().to_string())
        return PublicKeyBundle.wrap(found.value())

    def insert(self, bundle):
        """Inserts a copy of the bundle, replacing any bundle with the same id.

Raises ValueError "insert only supported on in-memory directories"."""
        if type(bundle) is not PublicKeyBundle:
            _wrong_type("bundle", "PublicKeyBundle", bundle)
        self._in_memory("insert").insert((<PublicKeyBundle>bundle).bundle)

    def remove(self, key_id):
        """Removes the bundle with key_id; returns True when one was there.

Raises ValueError "remove only supported on in-memory directories"."""
        cdef string key = to_text(key_id, "key_id")
        return self._in_memory("remove").remove(key)

    def reload(self):
        """Re-reads (and re-verifies) the file; an in-memory directory does
nothing. Returns None.

Raises ValueError "directory reload: ..."; the loaded bundles then stay
in force."""
        cdef pq.DirectoryStatus reloaded = self.directory.get().reload()
        if not reloaded.has_value():
            _raise(ValueError, "directory reload: ", reloaded.error().to_string())

    @staticmethod
    def build_unsigned_manifest(bundles):
        """Returns the JSON of the unsigned bundle array (bytes), loadable with
from_file."""
        return _bytes_of(pq.build_unsigned_manifest(_bundle_list(bundles, "bundles")))

    @staticmethod
    def build_signed_manifest(bundles, ml_dsa_signing_key):
        """Returns the JSON of a root-signed manifest (bytes), loadable with
from_signed_file; ml_dsa_signing_key is the root's 32-byte ML-DSA-65 seed
and every verifier pins the matching verifying key.

Raises RuntimeError "build manifest: ..." (for example a seed of the wrong
length)."""
        cdef vector[pq.PublicKeyBundle] items = _bundle_list(bundles, "bundles")
        cdef string seed = to_byte_sequence(ml_dsa_signing_key, "ml_dsa_signing_key")
        cdef core.Result[string, pq.PqError] built
        try:
            built = pq.build_signed_manifest(items, pq.secret_of(seed))
        finally:
            pq.wipe(seed)
        if not built.has_value():
            _raise(RuntimeError, "build manifest: ", built.error().to_string())
        return _bytes_of(built.value())

    @property
    def length(self):
        """Number of bundles held."""
        return self.directory.get().size()

    @property
    def is_empty(self):
        """Whether no bundle is held."""
        return self.directory.get().size() == 0

    def __len__(self):
        return self.directory.get().size()

    def __repr__(self):
        kind = "in_memory" if self.directory.get().kind() == pq.DirectoryKind.kInMemory else "file"
        return f"PublicKeyDirectory(kind={kind}, length={self.length})"


cdef PublicKeyDirectory _directory_from_file(const string& path, const optional[string]& root_key):
    cdef core.Result[pq.DirectoryHandle, pq.DirectoryError] opened = pq.directory_from_file(path, root_key)
    if not opened.has_value():
        _raise(ValueError, "directory load: ", opened.error().to_string())
    return PublicKeyDirectory.wrap(opened.value())


@cython.final
@cython.auto_pickle(False)
cdef class DirectoryTokenVerifier:
    """DirectoryTokenVerifier(directory, hybrid=True)
--

Verifies PermitToken signatures by looking up the bundle named by the
envelope's key_id in the directory, so rotated or distributed keys work as
long as the directory is up to date. hybrid=True (the default) requires
ML-DSA-65 + Ed25519 and rejects PQ-only envelopes (downgrade guard);
hybrid=False rejects hybrid envelopes. Any failure raises ValueError."""

    cdef shared_ptr[const pq.DirectoryTokenVerifier] verifier

    # Built in __cinit__, so that __new__ never leaves the handle empty.
    def __cinit__(self, directory, hybrid=True):
        if type(directory) is not PublicKeyDirectory:
            _wrong_type("directory", "PublicKeyDirectory", directory)
        cdef bint is_hybrid = to_bool(hybrid, "hybrid")
        self.verifier = pq.verifier_new((<PublicKeyDirectory>directory).directory, is_hybrid)

    def verify(self, token, signature, *, enforce_expiry=True):
        """Verifies envelope bytes against the token through the directory.

With enforce_expiry (the default) an expired bundle is rejected: a
rotated-out key must not authorise new actions. enforce_expiry=False is for
forensic re-verification of archived tokens. The token's own expires_at is
never checked here: compare it with the clock yourself. Returns None.

Raises ValueError "verify failed: ..." (envelope parse, algorithm
mismatch, unknown key id, expired key, bad signature)."""
        if type(token) is not PermitToken:
            _wrong_type("token", "PermitToken", token)
        cdef string envelope = to_bytes_arg(signature, "signature")
        cdef bint enforce = to_bool(enforce_expiry, "enforce_expiry")
        cdef pq.VerifierStatus verified = self.verifier.get().verify((<PermitToken>token).token,
                                                                     pq.span_of(envelope), enforce)
        if not verified.has_value():
            _raise(ValueError, "verify failed: ", verified.error().to_string())


# Bytes that are no sealed payload get their own message, before any
# opening is tried. Returns a parsed payload.
cdef core.Result[pq.EncryptedPayload, string] _sealed_payload(object sealed) except *:
    cdef core.Result[pq.EncryptedPayload, string] payload = pq.EncryptedPayload.from_json(
        to_bytes_arg(sealed, "sealed"))
    if not payload.has_value():
        _raise(ValueError, "sealed payload parse failed: ", payload.error())
    return payload


@cython.final
@cython.auto_pickle(False)
cdef class SecureChannel:
    """SecureChannel(local_keypair, remote_public_keys, *, max_message_age_secs=None)
--

A hybrid-encrypted, PQ-signed channel between two Ambrel services, built
from this side's key pair (never shared) and the peer's bundle. Sealed
payloads are opaque bytes carrying the whole envelope and may be stored or
sent anywhere. Flows: send_signed/receive_signed (signed, replay-protected,
context-bound) and send_data/receive_data (encryption only).

max_message_age_secs: when given, receive_signed refuses payloads signed
longer ago than that, or more than 30 seconds ahead of this host's clock,
so that a captured payload cannot be replayed after a restart or a flood of
the replay cache; nonces are then forgotten by age. None (the default)
leaves signing times unchecked.

The signatures cover the data, a nonce and the signing time, not the
recipient nor the context id: a sender writing to several recipients puts
those inside the data."""

    cdef shared_ptr[pq.SecureChannel] channel

    # Built in __cinit__, so that __new__ never leaves the handle empty.
    def __cinit__(self, local_keypair, remote_public_keys, *, max_message_age_secs=None):
        if type(local_keypair) is not AmbrelKeyPair:
            _wrong_type("local_keypair", "AmbrelKeyPair", local_keypair)
        if type(remote_public_keys) is not PublicKeyBundle:
            _wrong_type("remote_public_keys", "PublicKeyBundle", remote_public_keys)
        cdef optional[uint64_t] max_age = to_optional_u64(max_message_age_secs, "max_message_age_secs")
        self.channel = pq.channel_new((<AmbrelKeyPair>local_keypair).pair.get()[0],
                                      (<PublicKeyBundle>remote_public_keys).bundle, max_age)

    def send_signed(self, data, context_id, correlation_id):
        """Signs data (bytes), wraps it with context_id and correlation_id (str),
encrypts it for the peer and returns the sealed bytes (open with
receive_signed). context_id and correlation_id are encrypted, not signed.

Raises RuntimeError "send_signed failed: ..."."""
        cdef string payload = to_bytes_arg(data, "data")
        cdef string context = to_text(context_id, "context_id")
        cdef string correlation = to_text(correlation_id, "correlation_id")
        cdef core.Result[pq.Bytes, pq.PqError] sealed = self.channel.get().send_signed(pq.span_of(payload), context,
                                                                                       correlation)
        if not sealed.has_value():
            _raise(RuntimeError, "send_signed failed: ", sealed.error().to_string())
        return _bytes_of_vector(sealed.value())

    def receive_signed(self, sealed, expected_context_id):
        """Decrypts sealed bytes made by the peer's send_signed, verifies the
peer's signatures, the message age (with max_message_age_secs), the
nonce against this channel's replay cache, then the context; returns the
data as bytes. A payload refused for its context has used up its nonce.

Raises ValueError "sealed payload parse failed: ..." for bytes that are
not a sealed payload, or "receive_signed failed: ..." (wrong recipient,
decryption, signature, age, "replay detected: ...", context mismatch)."""
        cdef core.Result[pq.EncryptedPayload, string] payload = _sealed_payload(sealed)
        cdef string context = to_text(expected_context_id, "expected_context_id")
        cdef core.Result[pq.SecretBytes, pq.PqError] opened = self.channel.get().receive_signed(payload.value(),
                                                                                                context)
        _hand_over_log_events()
        if not opened.has_value():
            _raise(ValueError, "receive_signed failed: ", opened.error().to_string())
        return _bytes_of_secret(opened.value())

    def send_data(self, data):
        """Encrypts data (bytes) for the peer and returns the sealed bytes. No
signature and no replay tracking: the receiver learns nothing about the
sender.

Raises RuntimeError "send_data failed: ..."."""
        cdef string payload = to_bytes_arg(data, "data")
        cdef core.Result[pq.Bytes, pq.PqError] sealed = self.channel.get().send_data(pq.span_of(payload))
        if not sealed.has_value():
            _raise(RuntimeError, "send_data failed: ", sealed.error().to_string())
        return _bytes_of_vector(sealed.value())

    def receive_data(self, sealed):
        """Decrypts sealed bytes made by the peer's send_data and returns the
data as bytes.

Raises ValueError "sealed payload parse failed: ..." or
"receive_data failed: ..." (wrong recipient, decryption failure)."""
        cdef core.Result[pq.EncryptedPayload, string] payload = _sealed_payload(sealed)
        cdef core.Result[pq.SecretBytes, pq.PqError] opened = self.channel.get().receive_data(payload.value())
        if not opened.has_value():
            _raise(ValueError, "receive_data failed: ", opened.error().to_string())
        return _bytes_of_secret(opened.value())

    @property
    def local_key_id(self):
        """This side's key id."""
        return _text(self.channel.get().local_key_id())

    @property
    def remote_key_id(self):
        """The peer's key id."""
        return _text(self.channel.get().remote_key_id())

    def __repr__(self):
        return f"SecureChannel(local={self.local_key_id}, remote={self.remote_key_id})"
