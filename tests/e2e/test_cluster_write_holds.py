"""A master back from a restart, or from a silence longer than the node
timeout, holds its writes until the facts settle whether it still owns its
slots, and no longer: every node that could have been elected in its place
(its replicas, as the cluster knows them) says it still follows it, or a
majority of masters answers; a replica that the cluster forgot is not waited
for. On an ordinary day, whatever stops it (SIGTERM, kill -9, SIGSTOP), its
slots' writes are answered OK within two node timeouts of its return, WAIT 1
answers 1, and nothing acknowledged is lost: with replicas that announce
other addresses or ports, with half the masters dead, with a replica
forgotten while it was down, or with a whole cluster stopped at once.

And while a hold is up, every form a client writes in is refused: a plain
write, MULTI/EXEC, and MULTI/EXEC under WATCH (the transactions' own fast
path); the take-over hold of a source that restarted after it asked for a
take-over too."""
import contextlib
import os
import signal
import socket
import threading
import time

import pytest

import cluster_rig
import cluster_shards
import holds
from acked_writes import Acknowledged, keys_in
from cluster_shards import nodes_view, owners_of
from conftest import eventually, free_port, scaled

NODE_TIMEOUT = 2000
UNCONFIRMED = "TRYAGAIN this master has not made sure yet that it still owns its slots"
TAKEOVER_UNSETTLED = ("TRYAGAIN this master asked another node to take this slot over before it restarted, and does "
                      "not know yet whether it did")
STALLED = "Cluster: (test) the bus is stalled"
INTERRUPTIONS = ["SIGTERM", "kill -9", "SIGSTOP"]


def interrupt(nodes, how, while_down=None):
    """Stops `nodes` at once, as `how` says, runs `while_down()`, and brings
    them back."""
    if how == "SIGSTOP":
        for n in nodes:
            os.kill(n.server.proc.pid, signal.SIGSTOP)
        stopped_at = time.monotonic()
        if while_down is not None:
            while_down()
        # The silence itself: longer than the node timeout, on the nodes' clock.
        time.sleep(max(0.0, 1.5 * NODE_TIMEOUT / 1000 - (time.monotonic() - stopped_at)))
        for n in nodes:
            os.kill(n.server.proc.pid, signal.SIGCONT)
        return
    sig, status = (signal.SIGTERM, 0) if how == "SIGTERM" else (signal.SIGKILL, -signal.SIGKILL)
    for n in nodes:
        n.server.proc.send_signal(sig)
    for n in nodes:
        n.server.ended(status)
    if while_down is not None:
        while_down()
    for n in nodes:
        n.restart()


def through_each_interruption(nodes, stopped, slots, while_down=None, after=None):
    """For each way of stopping: writes acknowledged in each of `slots`
    ((first, last) ranges), `stopped` interrupted, and then writes
    acknowledged again within two node timeouts of its return, without a
    write acknowledged before lost. `while_down(how)` runs while it is down,
    `after(how)` once it is back."""
    acked = Acknowledged(nodes)
    for how in INTERRUPTIONS:
        keys = [k for first, last in slots for k in keys_in(first, last, 3, how.replace(" ", "").replace("-", ""))]
        acked.within(keys, "before", 30.0)
        interrupt(stopped, how, None if while_down is None else lambda h=how: while_down(h))
        acked.within(keys, "after", 2 * NODE_TIMEOUT / 1000)
        acked.none_lost()
        if after is not None:
            after(how)


def assigned_three(rig, a, b, c):
    rig.assign_slots([a, b, c])
    rig.meet_all()


def replica_known(rig, replica, master):
    rig.replicate(replica, master)
    cluster_rig.following(replica)
    eventually(lambda: all(nodes_view(n).get(replica.id, (None,))[:2] == (["slave"], master.id) for n in rig.nodes
                           if n is not replica and n.server.proc.poll() is None),
               "every node knows the replica", wait=30.0)


THIRD = cluster_rig.SLOTS // 3


@contextlib.contextmanager
def forwarding(public, private):
    """Connections to 127.0.0.1:`public` reach 127.0.0.1:`private`, as a NAT
    in front of a node that announces `public` would have them."""
    listener = socket.create_server(("127.0.0.1", public))
    stop = threading.Event()

    def pump(src, dst):
        try:
            while not stop.is_set():
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for end in (src, dst):
                with contextlib.suppress(OSError):
                    end.shutdown(socket.SHUT_RDWR)

    def accept():
        while not stop.is_set():
            try:
                outside, _ = listener.accept()
            except OSError:
                return
            try:
                inside = socket.create_connection(("127.0.0.1", private))
            except OSError:
                outside.close()
                continue
            for a, b in ((outside, inside), (inside, outside)):
                threading.Thread(target=pump, args=(a, b), daemon=True).start()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        with contextlib.suppress(OSError):
            listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        thread.join()


@pytest.mark.parametrize("announced", ["ip", "port"])
def test_a_master_and_its_replica_that_announce_other_addresses(tmp_path, announced):
    # Both announce an address of their own, each other's connections
    # coming from another (a port is forwarded, as a NAT would).
    with contextlib.ExitStack() as stack:
        def args(i):
            if announced == "ip":
                return dict(bind="0.0.0.0", extra_args=["--cluster-announce-ip", f"127.0.0.{i}"])
            public = free_port()
            return dict(extra_args=["--cluster-announce-port", str(public)]), public
        rig = stack.enter_context(cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT,
                                                      extra_args=["--aof", "yes"]))
        announced_nodes = []
        for i in (3, 2):
            got = args(i)
            node = rig.add_node(**(got if announced == "ip" else got[0]))
            if announced == "port":
                stack.enter_context(forwarding(got[1], node.port))
            announced_nodes.append(node)
        a, r = announced_nodes
        b, c = rig.add_node(), rig.add_node()
        assigned_three(rig, a, b, c)
        replica_known(rig, r, a)
        through_each_interruption(rig.nodes, [a], [(0, THIRD - 1)])


def test_a_master_of_two_whose_peer_is_dead(tmp_path):
    # Only its replica could have replaced it, and it says it did not; no
    # majority of masters can answer.
    args = ["--aof", "yes", "--cluster-require-full-coverage", "no"]
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT, extra_args=args) as rig:
        a, b, r = rig.add_node(), rig.add_node(), rig.add_node()
        rig.assign_slots([a, b])
        rig.meet_all()
        replica_known(rig, r, a)
        b.server.kill()
        eventually(lambda: {"fail", "fail?"} & set(nodes_view(a)[b.id][0]), "the other master is found down",
                   wait=30.0)
        through_each_interruption([a, r], [a], [(0, cluster_rig.SLOTS // 2 - 1)])


def test_a_master_whose_replica_was_forgotten_while_it_was_down(tmp_path):
    # A replica forgotten on every other node and shut down while its master
    # was down: nobody could have elected it, nobody names it, and the
    # master does not wait for it. Half the masters are dead, so the
    # replicas' word alone ends the hold.
    args = ["--aof", "yes", "--cluster-require-full-coverage", "no"]
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT, extra_args=args) as rig:
        a, b, r = rig.add_node(), rig.add_node(), rig.add_node()
        forgotten = {how: rig.add_node() for how in INTERRUPTIONS}
        rig.assign_slots([a, b])
        rig.meet_all()
        for node in [r, *forgotten.values()]:
            replica_known(rig, node, a)
        b.server.kill()
        eventually(lambda: {"fail", "fail?"} & set(nodes_view(a)[b.id][0]), "the other master is found down",
                   wait=30.0)
        live = [a, r, *forgotten.values()]

        def forget(how):
            gone = forgotten[how]
            for n in live:
                if n not in (a, gone):
                    assert n.call("CLUSTER", "FORGET", gone.id) == "OK"
            gone.server.stop()
            live.remove(gone)

        def forget_on_the_master_too(how):
            assert a.call("CLUSTER", "FORGET", forgotten[how].id) == "OK"

        through_each_interruption(live, [a], [(0, cluster_rig.SLOTS // 2 - 1)], while_down=forget,
                                  after=forget_on_the_master_too)


def test_a_whole_cluster_stopped_at_once(tmp_path):
    with cluster_shards.running(tmp_path, extra_args=["--aof", "yes"]) as shards:
        through_each_interruption(shards.nodes, shards.nodes, cluster_shards.RANGES)


# ---- every write form, during each hold --------------------------------------------------------


def every_write_form(node, key, refusal):
    """A plain write, MULTI/EXEC, and MULTI/EXEC under WATCH (which runs on
    the transactions' own fast path) are each refused with `refusal`."""
    with node.connect() as c:
        assert str(c.call("SET", key, "plain")) == refusal
        assert c.call("MULTI") == "OK"
        assert c.call("SET", key, "in a transaction") == "QUEUED"
        assert [str(r) for r in c.call("EXEC")] == [refusal]
        assert c.call("WATCH", key) == "OK"
        assert c.call("MULTI") == "OK"
        assert c.call("SET", key, "watched") == "QUEUED"
        assert [str(r) for r in c.call("EXEC")] == [refusal]
        assert c.call("GET", key) == b"before"


@pytest.mark.parametrize("hold", ["start", "silence"])
def test_every_write_form_is_refused_during_a_hold(tmp_path, hold):
    controls = [tmp_path / f"bus-control-{i}" for i in range(4)]
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT, extra_args=["--aof", "yes"]) as rig:
        for control in controls:
            control.write_text("")
            rig.add_node(env=dict(os.environ, VELMOR_TEST_BUS_CONTROL=str(control)))
        a, b, c, r = rig.nodes
        assigned_three(rig, a, b, c)
        replica_known(rig, r, a)
        [key] = keys_in(0, THIRD - 1, 1, "form")
        with a.connect() as conn:
            assert conn.call("SET", key, "before") == "OK"
            assert conn.call("WAIT", "1", str(int(scaled(5.0) * 1000))) == 1
        seen = a.log().count(STALLED)
        controls[0].write_text("stall\n")
        if hold == "start":
            a.server.kill()
            a.restart()
        eventually(lambda: a.log().count(STALLED) > seen, "the master's bus stands still")
        if hold == "silence":
            # Its bus silent past the node timeout (it last ran before the
            # stall's line): the first write finds it so. A write taken just
            # before would have its reply held until the silence is settled,
            # its master perhaps replaced meanwhile; so none is sent earlier.
            time.sleep(cluster_rig.node_timeout_for(NODE_TIMEOUT) / 1000 + 0.2)
            assert str(a.call("SET", key, "before")) == UNCONFIRMED
        every_write_form(a, key, UNCONFIRMED)
        controls[0].write_text("")
        # Its bus ran again: its slots' owner takes writes (on a slow machine
        # its replica may have been elected meanwhile).
        Acknowledged(rig.nodes).within([key], "after", 30.0)


RESUMING = "slot-takeover-resuming"
ANSWERING = "slot-takeover-answering"
SLOT = 1100


def given_to(shards, d):
    """Until every node running gives SLOT to `d`."""
    eventually(lambda: all(owners_of(nodes_view(n)).get(SLOT) == d.id for n in shards.nodes
                           if n.server.proc.poll() is None),
               "every view gives the slot to the destination", wait=30.0)


@pytest.mark.parametrize("fsync", ["always", "everysec"])
def test_a_source_back_during_its_take_over_acknowledges_nothing_it_then_deletes(tmp_path, fsync):
    """The destination is held once its replica heard its claim and before it
    answers; the source is killed and comes back on its files. It knows it
    asked for the take-over: every write to the moving slot, in every form,
    is refused until it knows the outcome (others are served), and once it
    does, the slot's owner serves every write that was acknowledged."""
    extra = ["--aof", "yes", "--appendfsync", fsync]
    with cluster_shards.running(tmp_path, envs={1: {"VELMOR_TEST_FAILPOINTS": ANSWERING}}, extra_args=extra) as shards:
        s, d = shards.masters[0], shards.masters[1]
        acked = Acknowledged(shards.nodes)
        moving = keys_in(SLOT, SLOT, 20, "m")
        staying = keys_in(SLOT + 1, cluster_shards.RANGES[0][1], 5, "s")
        acked.within(moving + staying, "before", 30.0)
        with holds.releasing(d.server.dir, ANSWERING) as answers, answers.paused():
            d.call("CLUSTER", "MIGRATION", "IMPORT", str(SLOT), str(SLOT))
            eventually(lambda: holds.held(d.server.dir, ANSWERING), "the destination is about to answer", wait=30.0)
            s.server.kill()
            with holds.releasing(s.server.dir, RESUMING) as asking, asking.paused():
                s.restart(env=dict(s.env, VELMOR_TEST_FAILPOINTS=RESUMING))
                eventually(lambda: holds.held(s.server.dir, RESUMING), "the source knows it asked")
                # Its other slots are served once its start hold ends.
                acked.within(staying, "after", 2 * NODE_TIMEOUT / 1000)
                every_write_form(s, moving[0], TAKEOVER_UNSETTLED)
                # Its replica, which its start hold asked, still knows what it
                # asked for: nothing of the source's told it otherwise.
                r = shards.replicas[0]
                assert f"asked for and does not know the outcome of: {SLOT}-{SLOT} to {d.id}" in r.log()
                assert "does not know the outcome of: none" not in r.log()
            # It asks now, while the destination is still held: none of its
            # answers is an OK.
            for i in range(20):
                got = str(s.call("SET", moving[0], f"during:{i}"))
                assert got != "OK", got
        given_to(shards, d)
        acked.within(keys_in(SLOT, SLOT, 1, "later"), "after", 30.0)
        acked.none_lost()
        eventually(lambda: not os.path.exists(os.path.join(s.server.dir, "nodes.conf.takeovers")),
                   "the record is settled once the outcome is known")


TAKEOVER_INHERITED = ("TRYAGAIN the master this node took over from had asked another node to take this slot over, "
                      "and this node does not know yet whether it did")


@pytest.mark.parametrize("source", ["back without its dataset", "left down"])
def test_a_replica_elected_in_place_of_a_source_mid_take_over_acknowledges_nothing_it_then_deletes(tmp_path, source):
    """The destination is held once its replica heard its claim and before it
    answers; the source is killed, and its replica is elected in its place:
    at once, the source coming back without its dataset, or by the votes of
    the masters once the source is failed. The replica heard from its master
    that it had asked for the take-over: held before it asks about it in its
    turn, it refuses every write to the moving slot, in every form (its
    other slots are served), unless it has heard the destination's claim
    meanwhile, and once it knows the outcome, the slot's owner serves every
    write that was acknowledged."""
    envs = {1: {"VELMOR_TEST_FAILPOINTS": ANSWERING}, 3: {"VELMOR_TEST_FAILPOINTS": RESUMING}}
    with cluster_shards.running(tmp_path, envs=envs) as shards:
        s, d, r = shards.masters[0], shards.masters[1], shards.replicas[0]
        acked = Acknowledged(shards.nodes)
        moving = keys_in(SLOT, SLOT, 20, "m")
        staying = keys_in(SLOT + 1, cluster_shards.RANGES[0][1], 5, "s")
        acked.within(moving + staying, "before", 30.0)
        with holds.releasing(d.server.dir, ANSWERING) as answers, answers.paused():
            with holds.releasing(r.server.dir, RESUMING) as asking, asking.paused():
                d.call("CLUSTER", "MIGRATION", "IMPORT", str(SLOT), str(SLOT))
                eventually(lambda: holds.held(d.server.dir, ANSWERING), "the destination is about to answer",
                           wait=30.0)
                s.server.kill()
                if source == "back without its dataset":
                    s.restart()
                eventually(lambda: holds.held(r.server.dir, RESUMING), "the elected replica knows its master asked",
                           wait=60.0)
                assert "master" in nodes_view(r)[r.id][0]
                # Served (a replica to acknowledge them may be down).
                for key in keys_in(SLOT + 1, cluster_shards.RANGES[0][1], 3, "t"):
                    eventually(lambda k=key: r.call("SET", k, "served") == "OK", f"{r.port} serves {key}", wait=30.0)
                if source == "back without its dataset":
                    every_write_form(r, moving[0], TAKEOVER_INHERITED)
                else:
                    # Elected this late, it may have heard the destination's
                    # claim already (withheld no longer than a node timeout
                    # past its answer's deadline): it redirects then.
                    for i in range(10):
                        got = str(r.call("SET", moving[0], f"held:{i}"))
                        assert got == TAKEOVER_INHERITED or got.startswith(f"MOVED {SLOT} "), got
            # It asks now, while the destination is still held: none of its
            # answers is an OK.
            for i in range(10):
                got = str(r.call("SET", moving[0], f"during:{i}"))
                assert got != "OK", got
        given_to(shards, d)
        acked.within(keys_in(SLOT, SLOT, 1, "later"), "after", 30.0)
        acked.none_lost()
        eventually(lambda: not os.path.exists(os.path.join(r.server.dir, "nodes.conf.takeovers")),
                   "the inherited record is settled once the outcome is known")
        if source == "left down":
            s.restart()
            acked.none_lost()


def test_a_source_asks_for_a_take_over_only_once_its_replicas_heard_it_did(tmp_path):
    """A source whose replica does not answer (its bus stalled, well within
    the node timeout) does not ask for the take-over; once the replica runs
    again and hears of it, the source asks, the slot is handed over, and
    every acknowledged write is served."""
    claiming = "slot-takeover-claiming"
    with cluster_shards.running(tmp_path, envs={1: {"VELMOR_TEST_FAILPOINTS": claiming}},
                                node_timeout=15000) as shards:
        s, d, r = shards.masters[0], shards.masters[1], shards.replicas[0]
        acked = Acknowledged(shards.nodes)
        acked.within(keys_in(SLOT, SLOT, 10, "m"), "before", 30.0)
        # Released until the import ends: an attempt given up meanwhile (the
        # destination waits a while only for a silent source) comes again.
        with holds.releasing(d.server.dir, claiming) as claims:
            claims.pause()
            shards.stall(r)
            try:
                task = d.call("CLUSTER", "MIGRATION", "IMPORT", str(SLOT), str(SLOT)).decode()
                # Long enough for the copy of a few keys and the hand-over.
                time.sleep(scaled(3.0))
                assert not holds.held(d.server.dir, claiming), "the take-over was asked for before the replica heard"
            finally:
                shards.run(r)
            eventually(lambda: holds.held(d.server.dir, claiming), "the source asks once its replica heard",
                       wait=30.0)
            assert f"Take-overs the master {s.id} asked for and does not know the outcome of: {SLOT}-{SLOT}" in r.log()
            claims.resume()

            def ended():
                state = d.migration(task)["state"]
                return state if state != b"in_progress" else None
            if eventually(ended, "the import ends", wait=60.0) != b"completed":
                # Given up while the source waited: the next attempt completes.
                task = d.call("CLUSTER", "MIGRATION", "IMPORT", str(SLOT), str(SLOT)).decode()
                assert eventually(ended, "the import ends", wait=60.0) == b"completed"
        given_to(shards, d)
        acked.within(keys_in(SLOT, SLOT, 1, "later"), "after", 30.0)
        acked.none_lost()
