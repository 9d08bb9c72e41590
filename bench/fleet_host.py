#!/usr/bin/python3
"""The host application of the Sparkplug fleet benchmark (bench_sparkplug_fleet).

Subscribes to every message of the fleet's group on the loopback broker with
paho-mqtt, then publishes its STATE online (retained, its will the STATE
offline), so the edge nodes publish their births only once it listens; after
a broker restart it subscribes again first and publishes its STATE again.

For every edge node it checks, from the bytes alone (its own small reader of
the payload's wire format, not the gateway's code): each NBIRTH has seq 0
and a bdSeq one more than the node's last one (the first one any), its
DBIRTH follows, every other message's seq is one more than the one before
(modulo 256), every NDEATH carries the bdSeq of the node's current birth,
and every change value 0 .. changes-1 of the node arrives (live or as
history). When every node has all its changes, or on the deadline, it
writes its findings as JSON and ends.
"""
import argparse
import json
import sys
import threading
import time

import paho.mqtt.client as mqtt


def varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, i
        shift += 7


def fields(data):
    """(number, wire type, value) of each field of a protobuf message."""
    i = 0
    while i < len(data):
        key, i = varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(data, i)
        elif wire == 1:
            value, i = data[i:i + 8], i + 8
        elif wire == 2:
            length, i = varint(data, i)
            value, i = data[i:i + length], i + length
        elif wire == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % wire)
        yield number, wire, value


def payload(data):
    """seq and the metrics (name, long value, is_historical) of a payload."""
    seq = None
    metrics = []
    for number, _, value in fields(data):
        if number == 3:
            seq = value
        elif number == 2:
            metric = {"name": None, "long": None, "historical": False}
            for n, _, v in fields(value):
                if n == 1:
                    metric["name"] = v.decode()
                elif n == 11:
                    metric["long"] = v
                elif n == 5:
                    metric["historical"] = bool(v)
            metrics.append(metric)
    return seq, metrics


class Node:
    def __init__(self):
        self.bdseq = None
        self.births = 0
        self.seq = None
        self.values = set()
        self.doubled = 0
        self.historical = 0
        self.messages = 0
        self.errors = []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--group", required=True)
    parser.add_argument("--host-id", required=True)
    parser.add_argument("--nodes", type=int, required=True)
    parser.add_argument("--changes", type=int, required=True)
    parser.add_argument("--ready", required=True, help="file made once the host listens")
    parser.add_argument("--out", required=True)
    parser.add_argument("--first", type=int, default=0,
                        help="changes 0 .. first-1 of every node: made the file --first-file once all came")
    parser.add_argument("--first-file", default="")
    parser.add_argument("--deadline", type=float, default=600)
    args = parser.parse_args()

    nodes = {}
    lock = threading.Lock()
    done = threading.Event()
    state_topic = "spBv1.0/STATE/" + args.host_id

    def state(online):
        return json.dumps({"online": online, "timestamp": int(time.time() * 1000)})

    first_seen = [False]

    def check_done():
        if not first_seen[0] and args.first_file and len(nodes) == args.nodes and all(
                all(v in n.values for v in range(args.first)) for n in nodes.values()):
            first_seen[0] = True
            open(args.first_file, "w").close()
        if len(nodes) == args.nodes and all(len(n.values) == args.changes for n in nodes.values()):
            done.set()

    def on_connect(client, userdata, flags, rc):
        client.subscribe("spBv1.0/%s/#" % args.group, qos=1)

    def on_subscribe(client, userdata, mid, granted):
        client.publish(state_topic, state(True), qos=1, retain=True)
        open(args.ready, "w").close()

    def on_message(client, userdata, message):
        parts = message.topic.split("/")
        if len(parts) < 4:
            return
        kind, edge = parts[2], parts[3]
        with lock:
            node = nodes.setdefault(edge, Node())
            node.messages += 1
            try:
                seq, metrics = payload(message.payload)
            except (ValueError, IndexError) as e:
                node.errors.append("%s: not a payload (%s)" % (message.topic, e))
                return
            if kind == "NDEATH":
                bd = [m["long"] for m in metrics if m["name"] == "bdSeq"]
                if node.bdseq is not None and bd != [node.bdseq]:
                    node.errors.append("NDEATH bdSeq %s, birth's %s" % (bd, node.bdseq))
                node.seq = None
                return
            if kind == "NBIRTH":
                bd = [m["long"] for m in metrics if m["name"] == "bdSeq"]
                if seq != 0 or len(bd) != 1:
                    node.errors.append("NBIRTH seq %s bdSeq %s" % (seq, bd))
                elif node.bdseq is not None and bd[0] != (node.bdseq + 1) % 256:
                    node.errors.append("NBIRTH bdSeq %d after %d" % (bd[0], node.bdseq))
                node.bdseq = bd[0] if bd else None
                node.births += 1
                node.seq = seq
                return
            if node.seq is None:
                node.errors.append("%s before NBIRTH" % kind)
            elif seq != (node.seq + 1) % 256:
                node.errors.append("%s seq %s after %s" % (kind, seq, node.seq))
            node.seq = seq
            if kind == "DDATA":
                for m in metrics:
                    if m["long"] is None:
                        continue
                    if m["long"] in node.values:
                        node.doubled += 1
                    node.values.add(m["long"])
                    if m["historical"]:
                        node.historical += 1
                check_done()

    client = mqtt.Client(client_id="fleet-host-" + args.host_id, clean_session=True)
    client.will_set(state_topic, state(False), qos=1, retain=True)
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.reconnect_delay_set(min_delay=1, max_delay=1)
    client.max_inflight_messages_set(1000)
    client.max_queued_messages_set(0)
    while True:
        try:
            client.connect("127.0.0.1", args.port, keepalive=30)
            break
        except OSError:
            time.sleep(0.05)
    started = time.time()
    client.loop_start()
    finished = done.wait(args.deadline)
    client.loop_stop()
    with lock:
        result = {
            "complete": finished,
            "nodes": len(nodes),
            "messages": sum(n.messages for n in nodes.values()),
            "lost": sum(args.changes - len(n.values) for n in nodes.values()) +
                    (args.nodes - len(nodes)) * args.changes,
            "doubled": sum(n.doubled for n in nodes.values()),
            "historical": sum(n.historical for n in nodes.values()),
            "births": sum(n.births for n in nodes.values()),
            "errors": [edge + ": " + e for edge, n in sorted(nodes.items()) for e in n.errors[:5]],
            # Nodes without all their changes: births seen, changes seen.
            "incomplete": {edge: [n.births, len(n.values)] for edge, n in sorted(nodes.items())
                           if len(n.values) != args.changes},
            "seconds": round(time.time() - started, 2),
        }
    with open(args.out, "w") as out:
        json.dump(result, out)
    return 0 if finished and not result["errors"] else 1


if __name__ == "__main__":
    sys.exit(main())
