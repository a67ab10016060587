// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import test from 'node:test';

import {NativeBridge} from '../../extension/lib/native.js';

// A runtime whose port the test answers by hand.
function fakeRuntime() {
    const runtime = {ports: [], oneShots: [], lastError: undefined};
    const event = () => {
        const listeners = [];
        return {addListener: (f) => listeners.push(f), fire: (...a) => listeners.forEach((f) => f(...a))};
    };
    runtime.connectNative = () => {
        const port = {posted: [], onMessage: event(), onDisconnect: event(), disconnect() {}};
        port.postMessage = (frame) => port.posted.push(frame);
        runtime.ports.push(port);
        return port;
    };
    runtime.sendNativeMessage = async (_, message) => {
        runtime.oneShots.push(message);
        if (runtime.oneShotError) {
            throw new Error(runtime.oneShotError);
        }
        return {oneShot: message.action};
    };
    return runtime;
}

test('replies on the port find their requests by id, in whatever order they come', async () => {
    const runtime = fakeRuntime();
    const bridge = new NativeBridge(runtime);
    const first = bridge.request({action: 'ping'});
    const second = bridge.request({action: 'status'});
    const [port] = runtime.ports;
    assert.equal(runtime.ports.length, 1);
    assert.deepEqual(port.posted.map((frame) => frame.message.action), ['ping', 'status']);
    port.onMessage.fire({id: port.posted[1].id, reply: {status: 'ok'}});
    port.onMessage.fire({id: 'unknown', reply: {}});
    port.onMessage.fire({id: port.posted[0].id, reply: {status: 'pong'}});
    assert.deepEqual(await Promise.all([first, second]), [{status: 'pong'}, {status: 'ok'}]);
});

test('a port that goes away fails its requests once; the next ones go one-shot until it may retry', async () => {
    const runtime = fakeRuntime();
    let clock = 0;
    const bridge = new NativeBridge(runtime, {now: () => clock});
    const lost = bridge.request({action: 'download', url: 'u'});
    runtime.ports[0].onDisconnect.fire({error: {message: 'Specified native messaging host not found.'}});
    await assert.rejects(lost, {kind: 'host-missing'});
    assert.deepEqual(runtime.oneShots, []);  // never sent twice

    assert.deepEqual(await bridge.request({action: 'ping'}), {oneShot: 'ping'});
    runtime.oneShotError = 'Access to the specified native messaging host is forbidden.';
    await assert.rejects(bridge.request({action: 'ping'}), {kind: 'forbidden'});
    clock += 1500;
    const retried = bridge.request({action: 'ping'});
    assert.equal(runtime.ports.length, 2);
    runtime.ports[1].onMessage.fire({id: runtime.ports[1].posted[0].id, reply: {status: 'ok'}});
    assert.deepEqual(await retried, {status: 'ok'});
});

test('no answer within the bound is a timeout', async () => {
    const runtime = fakeRuntime();
    const bridge = new NativeBridge(runtime, {boundMs: 20});
    await assert.rejects(bridge.request({action: 'ping'}), {kind: 'timeout'});
});

test('the port is closed once the application does not answer, and opened again when needed', async () => {
    const runtime = fakeRuntime();
    const bridge = new NativeBridge(runtime);
    const asked = bridge.request({action: 'ping'});
    const [port] = runtime.ports;
    port.onMessage.fire({id: port.posted[0].id, reply: {error: 'Nesk app is not running'}});
    assert.deepEqual(await asked, {error: 'Nesk app is not running'});
    assert.equal(bridge.connected, false);
    bridge.request({action: 'ping'}).catch(() => {});
    assert.equal(runtime.ports.length, 2);
    bridge.disconnect();
});
