# Declarations of the key, token, directory and channel API that the module uses.
from libc.stdint cimport int64_t, uint8_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.optional cimport optional
from libcpp.span cimport span
from libcpp.string cimport string
from libcpp.vector cimport vector

from ambrel_core cimport GateError, GateOptions, GateStatus, PermitToken, Result, UtcTime

ctypedef vector[uint8_t] Bytes
ctypedef span[const uint8_t] ByteView


cdef extern from "ambrel/pq/error.h" namespace "ambrel::pq":
    cdef enum class PqErrorKind "ambrel::pq::PqError::Kind":
        kAuditChainBroken

    cdef cppclass PqError:
        PqErrorKind kind
        string to_string() except +

    cdef cppclass PqStatus "ambrel::Result<void, ambrel::pq::PqError>":
        cbool has_value()
        PqError& error()


cdef extern from "ambrel/pq/keys.h" namespace "ambrel::pq":
    cdef cppclass SecretBytes:
        const uint8_t* data()
        size_t size()

    cdef cppclass PublicKeyBundle:
        string id
        vector[uint8_t] ml_dsa_verifying_key
        vector[uint8_t] ml_kem_encapsulation_key
        vector[uint8_t] ed25519_verifying_key
        vector[uint8_t] x25519_public_key
        UtcTime created_at
        optional[UtcTime] expires_at
        string to_json() except +
        Bytes to_bytes() except +

        @staticmethod
        Result[PublicKeyBundle, PqError] from_bytes(ByteView blob) except +
        # Takes std::string_view: a string converts on the C++ side.
        @staticmethod
        Result[PublicKeyBundle, PqError] from_json(const string& text) except +

    cdef cppclass AmbrelKeyPair:
        const string& id()
        UtcTime created_at()
        const optional[UtcTime]& expires_at()
        cbool is_expired()
        const vector[uint8_t]& ml_dsa_verifying_key()
        const SecretBytes& ml_dsa_signing_key()
        PublicKeyBundle public_keys() except +
        SecretBytes to_secret_bytes() except +
        PqStatus save_to_file(const string& path) except +


cdef extern from "ambrel/pq/token.h" namespace "ambrel::pq":
    cdef cppclass PqTokenSigner:
        const string& key_id()
        cbool is_hybrid()
        Result[Bytes, GateError] sign(const PermitToken& token) except +
        GateStatus verify(const PermitToken& token, const Bytes& signature) except +


cdef extern from "ambrel/pq/directory.h" namespace "ambrel::pq":
    cdef cppclass DirectoryError:
        string to_string() except +

    cdef cppclass DirectoryStatus "ambrel::Result<void, ambrel::pq::DirectoryError>":
        cbool has_value()
        DirectoryError& error()

    cdef enum class DirectoryKind "ambrel::pq::PublicKeyDirectory::Kind":
        kInMemory
        kFile

    cdef cppclass PublicKeyDirectory:
        DirectoryKind kind()
        # Takes std::string_view: a string converts on the C++ side.
        Result[PublicKeyBundle, DirectoryError] fetch(const string& key_id) except +
        size_t size()
        DirectoryStatus reload() except +

    # REQUIRES: reached only through a directory whose kind() is kInMemory.
    cdef cppclass InMemoryPublicKeyDirectory(PublicKeyDirectory):
        void insert(PublicKeyBundle bundle) except +
        cbool remove(const string& key_id) except +

    cdef cppclass DirectoryVerifyError:
        string to_string() except +

    cdef cppclass VerifierStatus "ambrel::Result<void, ambrel::pq::DirectoryVerifyError>":
        cbool has_value()
        DirectoryVerifyError& error()

    cdef cppclass DirectoryTokenVerifier:
        VerifierStatus verify(const PermitToken& token, ByteView signature, cbool enforce_expiry) except +

    string build_unsigned_manifest(const vector[PublicKeyBundle]& bundles) except +
    Result[string, PqError] build_signed_manifest(const vector[PublicKeyBundle]& bundles,
                                                  const SecretBytes& ml_dsa_seed) except +


cdef extern from "ambrel/pq/channel.h" namespace "ambrel::pq":
    cdef cppclass EncryptedPayload:
        # Takes std::string_view: a string converts on the C++ side.
        @staticmethod
        Result[EncryptedPayload, string] from_json(const string& text) except +

    # The string_view parameters are declared as const string&: a string
    # converts on the C++ side.
    cdef cppclass SecureChannel:
        const string& local_key_id()
        const string& remote_key_id()
        Result[Bytes, PqError] send_data(ByteView data) except +
        Result[SecretBytes, PqError] receive_data(const EncryptedPayload& payload) except +
        Result[Bytes, PqError] send_signed(ByteView data, const string& context_id,
                                           const string& correlation_id) except +
        Result[SecretBytes, PqError] receive_signed(const EncryptedPayload& payload,
                                                    const string& expected_context_id) except +


cdef extern from "pq_bridge.h" namespace "ambrel::py":
    ctypedef shared_ptr[const AmbrelKeyPair] KeyPairHandle
    ctypedef shared_ptr[const PqTokenSigner] SignerHandle
    ctypedef shared_ptr[PublicKeyDirectory] DirectoryHandle

    string to_str(const Bytes& data) except +
    Bytes to_bytes(const string& text) except +
    ByteView span_of(const string& text)
    SecretBytes secret_of(const string& text) except +
    void wipe(string& secret)

    KeyPairHandle keypair_generate() except +
    Result[KeyPairHandle, PqError] keypair_generate_with_expiry(int64_t seconds) except +
    Result[KeyPairHandle, PqError] keypair_from_secret_bytes(const string& blob) except +
    Result[KeyPairHandle, PqError] keypair_load(const string& path) except +

    SignerHandle signer_pq_only(const string& seed, const string& verifying_key, const string& key_id) except +
    SignerHandle signer_hybrid(const string& seed, const string& verifying_key, const string& ed_seed,
                               const string& ed_verifying_key, const string& key_id) except +
    SignerHandle signer_from_keypair(const AmbrelKeyPair& pair, cbool hybrid,
                                     const optional[string]& key_id) except +
    void set_token_signer(GateOptions& options, const SignerHandle& signer)

    DirectoryHandle directory_in_memory(const vector[PublicKeyBundle]& bundles) except +
    Result[DirectoryHandle, DirectoryError] directory_from_file(const string& path,
                                                                const optional[string]& root_key) except +

    shared_ptr[const DirectoryTokenVerifier] verifier_new(const DirectoryHandle& directory, cbool hybrid) except +

    shared_ptr[SecureChannel] channel_new(const AmbrelKeyPair& local, const PublicKeyBundle& remote,
                                          const optional[uint64_t]& max_message_age_secs) except +
