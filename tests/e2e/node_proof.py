"""A connection to a node's client port that proves it is another node's own,
as the nodes of a cluster with cluster-bus-secret prove theirs: the tests'
way to run a schema command on one master alone (a node's own connection
named as a spreading master's is not spread again), or to ask a shard as a
coordinator does. Only a test that knows the bus secret can: a connection's
name alone makes it no node's.

    with as_node(b, a.id, SECRET, SPREADING) as c:
        c.call("FT.DROPINDEX", "idx")      # on b alone

The proof: CLUSTER PEERNONCE gives "<nonce> master" (or "<nonce> replica
<its master's id>"); CLUSTER PEERPROOF
<prover> <verifier> <proof> [<prover nonce>] answers it, where the proof is
the hex HMAC-SHA256, keyed by the pair's key, of the label and then "proof",
the nonce and both ids, each after its length as four big-endian bytes; the
pair's key is the same HMAC keyed by the secret over "door", the verifier
and the prover. Given the prover's nonce, the verifier answers "OK <answer>":
the same HMAC over "answer", its challenge, the prover's nonce, the verifier
and the prover.
"""
import hashlib
import hmac
import struct

LABEL = b"velmor client-port peer proof v1"


def not_a_node(what):
    """The refusal of a command only nodes send each other on a connection
    that proved no node's."""
    return (f"ERR {what} is sent only by another node of the cluster, on a connection where it proved it is one "
            "(CLUSTER PEERPROOF)")


def mac(key, *fields):
    message = LABEL + b"".join(struct.pack(">I", len(f)) + f for f in fields)
    return hmac.new(key, message, hashlib.sha256).hexdigest().encode()


def pair_key(secret, prover, verifier):
    return mac(secret.encode(), b"door", verifier.encode(), prover.encode())


def proof(secret, nonce, prover, verifier):
    return mac(pair_key(secret, prover, verifier), b"proof", nonce.encode(), prover.encode(),
               verifier.encode()).decode()


def answer(secret, challenge, prover_nonce, prover, verifier):
    """The verifier's answer to a proof that held."""
    return mac(pair_key(secret, prover, verifier), b"answer", challenge.encode(), prover_nonce.encode(),
               verifier.encode(), prover.encode()).decode()


def prove(c, prover, verifier, secret):
    """Proves on the open connection `c` to node `verifier` that it is node
    `prover`'s; the role the verifier says it has ("master", or "replica"
    and its master's id)."""
    nonce, *role = c.call("CLUSTER", "PEERNONCE").split(" ")
    assert c.call("CLUSTER", "PEERPROOF", prover, verifier, proof(secret, nonce, prover, verifier)) == "OK"
    return role


def as_node(node, prover, secret, name=None, verifier=None):
    """A connection to `node` (whose id is `verifier`, or node.id) proved as
    `prover`'s (an id `node` knows), named `name` when given."""
    c = node.connect()
    if name is not None:
        assert c.call("CLIENT", "SETNAME", name) == "OK"
    prove(c, prover, verifier or node.id, secret)
    return c
