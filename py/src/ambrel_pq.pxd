# Declarations of the key, token, directory and channel API that the module uses.
from libc.stdint cimport int64_t, uint8_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.optional cimport optional
from libcpp.string cimport string
from libcpp.vector cimport vector

from ambrel_core cimport GateOptions, PermitToken, Result, UtcTime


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

    cdef cppclass AmbrelKeyPair:
        const string& id()
        UtcTime created_at()
        const optional[UtcTime]& expires_at()
        const vector[uint8_t]& ml_dsa_verifying_key()
        PublicKeyBundle public_keys() except +


cdef extern from "ambrel/pq/token.h" namespace "ambrel::pq":
    cdef cppclass PqTokenSigner:
        const string& key_id()
        cbool is_hybrid()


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

    cdef cppclass DirectoryTokenVerifier:
        pass


cdef extern from "ambrel/pq/channel.h" namespace "ambrel::pq":
    cdef cppclass SecureChannel:
        const string& local_key_id()
        const string& remote_key_id()


cdef extern from "pq_bridge.h" namespace "ambrel::py":
    ctypedef shared_ptr[const AmbrelKeyPair] KeyPairHandle
    ctypedef shared_ptr[const PqTokenSigner] SignerHandle

    ctypedef shared_ptr[PublicKeyDirectory] DirectoryHandle

    string to_str(const vector[uint8_t]& data) except +
    void wipe(string& secret)

    KeyPairHandle keypair_generate() except +
    cbool keypair_generate_with_expiry(int64_t seconds, KeyPairHandle& out, string& error) except +
    SecretBytes keypair_to_secret_bytes(const AmbrelKeyPair& pair) except +
    cbool keypair_from_secret_bytes(const string& blob, KeyPairHandle& out, string& error) except +
    cbool keypair_save(const AmbrelKeyPair& pair, const string& path, string& error) except +
    cbool keypair_load(const string& path, KeyPairHandle& out, string& error) except +
    cbool keypair_signed_manifest(const AmbrelKeyPair& pair, const vector[PublicKeyBundle]& bundles,
                                  string& out, string& error) except +
    cbool keypair_is_expired(const AmbrelKeyPair& pair)

    cbool bundle_from_bytes(const string& blob, PublicKeyBundle& out, string& error) except +
    cbool bundle_from_json(const string& text, PublicKeyBundle& out, string& error) except +
    string bundle_to_bytes(const PublicKeyBundle& bundle) except +

    SignerHandle signer_pq_only(const string& seed, const string& verifying_key, const string& key_id) except +
    SignerHandle signer_hybrid(const string& seed, const string& verifying_key, const string& ed_seed,
                               const string& ed_verifying_key, const string& key_id) except +
    SignerHandle signer_from_keypair(const AmbrelKeyPair& pair, cbool hybrid,
                                     const optional[string]& key_id) except +
    cbool signer_sign(const PqTokenSigner& signer, const PermitToken& token, string& out, string& error) except +
    cbool signer_verify(const PqTokenSigner& signer, const PermitToken& token, const string& signature,
                        string& error) except +
    void set_token_signer(GateOptions& options, const SignerHandle& signer)

    DirectoryHandle directory_in_memory(const vector[PublicKeyBundle]& bundles) except +
    Result[DirectoryHandle, DirectoryError] directory_from_file(const string& path,
                                                                const optional[string]& root_key) except +
    string unsigned_manifest(const vector[PublicKeyBundle]& bundles) except +
    cbool signed_manifest(const vector[PublicKeyBundle]& bundles, const string& seed, string& out,
                          string& error) except +

    shared_ptr[const DirectoryTokenVerifier] verifier_new(const DirectoryHandle& directory, cbool hybrid) except +
    cbool verifier_verify(const DirectoryTokenVerifier& verifier, const PermitToken& token,
                          const string& signature, cbool enforce_expiry, string& error) except +

    shared_ptr[SecureChannel] channel_new(const AmbrelKeyPair& local, const PublicKeyBundle& remote,
                                          const optional[uint64_t]& max_message_age_secs) except +
    cbool channel_send_data(const SecureChannel& channel, const string& data, string& out, string& error) except +
    cbool channel_send_signed(const SecureChannel& channel, const string& data, const string& context_id,
                              const string& correlation_id, string& out, string& error) except +
    int channel_receive_data(const SecureChannel& channel, const string& sealed, string& out,
                             string& error) except +
    int channel_receive_signed(SecureChannel& channel, const string& sealed, const string& expected_context_id,
                               string& out, string& error) except +
