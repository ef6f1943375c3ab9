"""Search-schema commands run on one master reach the other masters, on nodes
whose peers were written into nodes.conf by hand (no bus runs).

The schema commands are checked through FT.DROPINDEX of an index no node
has: removing what is gone is already in place, so the command is carried to
the other masters, and each of them answers that it is in place there too."""

import socket

import resp_client
from cluster_nodes import B_ID, CLUSTER, three_nodes  # noqa: F401 (fixture)
from conftest import free_port, info_field, start_server

Error = resp_client.Error
NAME = "does not exist"


def connections(c):
    return int(info_field(c, "stats", "total_connections_received"))


def fan_out_error(command, failures, targets):
    return Error(f"ERR {command} was applied on this node but not on {len(failures)} of the other {targets} "
                 f"master(s): {'; '.join(failures)}. Run it again once they are reachable; where it was applied, "
                 "a repeat changes nothing")


def test_a_schema_command_reaches_each_other_master_once(three_nodes):  # noqa: F811
    a, b, c = three_nodes["a"], three_nodes["b"], three_nodes["c"]
    with a.connect() as ca, b.connect() as cb, c.connect() as cc:
        before = {n: connections(conn) for n, conn in (("a", ca), ("b", cb), ("c", cc))}
        reply = ca.call("ft.dropindex", NAME)
        assert isinstance(reply, Error) and "was applied on this node" not in str(reply)
        # B was asked over one connection of its own (the command, then
        # whether it still holds there) and did not send the command on; C,
        # a replica, was not asked.
        assert connections(cb) == before["b"] + 1
        assert connections(cc) == before["c"]
        assert connections(ca) == before["a"]

        # A replica never forwards.
        assert isinstance(cc.call("FT.DROPINDEX", NAME), Error)
        assert connections(ca) == before["a"] and connections(cb) == before["b"] + 1

        b.stop()
        assert ca.call("ft.dropindex", NAME) == fan_out_error(
            "FT.DROPINDEX", [f"127.0.0.1:{b.port} (Connection refused)"], 1)


def test_the_worker_serves_other_clients_while_a_master_keeps_it_waiting(tmp_path):
    # B accepts connections (its backlog does) but never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    b_port = silent.getsockname()[1]
    port = free_port()
    directory = tmp_path / "a"
    directory.mkdir()
    (directory / "nodes.conf").write_text(
        f"{'d' * 40} 127.0.0.1:{port}@{port + 10000} myself,master - 0 0 0 connected\n"
        f"{B_ID} 127.0.0.1:{b_port}@{port + 10001} master - 0 0 2 connected 8192-16383\n"
        "vars currentEpoch 2 lastVoteEpoch 0\n")
    srv = start_server(directory, [*CLUSTER, "--threads", "1"], port=port)
    try:
        with srv.connect() as waiting, srv.connect() as other:
            assert other.call("CLUSTER", "ADDSLOTSRANGE", "0", "8191") == "OK"
            waiting.send("FT.DROPINDEX", NAME)
            # The one worker answers the other client while the forward waits.
            assert other.call("PING") == "PONG"
            assert waiting.read_available(0.2) == b""
            # B never answered the login and the challenge: the command, sent
            # only once A proved itself there, never reached it.
            assert waiting.read() == fan_out_error("FT.DROPINDEX", [f"127.0.0.1:{b_port} (read timed out)"], 1)
            # The connection goes on with its next request.
            assert waiting.call("PING") == "PONG"
        assert srv.stop() == 0
    finally:
        srv.stop()
        silent.close()
