// SPDX-License-Identifier: MIT
// The way to the native host: one port kept open while the application answers, each request tagged
// with an id the host repeats in its reply; a one-shot message whenever there is no port.
// Nothing depends on the port being there.

export const HOST_NAME = 'app.nesk.bridge';
// The host gives the server 2 s; a little more covers its start and its own answer.
export const REPLY_BOUND_MS = 3000;
const BACKOFF_MS = [1000, 2000, 5000, 15000, 60000];

export class NativeError extends Error {
    constructor(kind, message) {
        super(message);
        this.kind = kind;
    }
}

export function withBound(promise, ms, timers = globalThis) {
    let timer;
    const bound = new Promise((_, reject) => {
        timer = timers.setTimeout(() => reject(new NativeError('timeout', `no answer in ${ms} ms`)), ms);
    });
    return Promise.race([promise, bound]).finally(() => timers.clearTimeout(timer));
}

export class NativeBridge {
    // runtime: chrome.runtime or browser.runtime. onIdleChange: told when a port opens or closes.
    constructor(runtime, {hostName = HOST_NAME, boundMs = REPLY_BOUND_MS, timers = globalThis, now = Date.now} = {}) {
        this.runtime = runtime;
        this.hostName = hostName;
        this.boundMs = boundMs;
        this.timers = timers;
        this.now = now;
        this.port = null;
        this.pending = new Map();
        this.nextId = 1;
        this.failures = 0;
        this.retryAt = 0;
        this.lastError = '';
    }

    get connected() { return this.port !== null; }

    connect() {
        if (this.port || this.now() < this.retryAt) {
            return this.port;
        }
        let port;
        try {
            port = this.runtime.connectNative(this.hostName);
        } catch (error) {
            this.noteFailure(String(error?.message ?? error));
            return null;
        }
        this.port = port;
        port.onMessage.addListener((frame) => this.take(port, frame));
        port.onDisconnect.addListener((gone) => {
            const text = String(gone?.error?.message ?? this.runtime.lastError?.message ?? 'Native host has exited.');
            this.dropPort(port, text);
        });
        return port;
    }

    take(port, frame) {
        if (port !== this.port || !frame || typeof frame !== 'object') {
            return;
        }
        const waiting = this.pending.get(String(frame.id));
        if (waiting) {
            this.pending.delete(String(frame.id));
            this.failures = 0;
            waiting.resolve(frame.reply);
        }
    }

    noteFailure(text) {
        this.lastError = text;
        this.retryAt = this.now() + BACKOFF_MS[Math.min(this.failures, BACKOFF_MS.length - 1)];
        this.failures += 1;
    }

    dropPort(port, text) {
        if (port !== this.port) {
            return;
        }
        this.port = null;
        this.noteFailure(text);
        for (const [, waiting] of this.pending) {
            waiting.reject(new NativeError('disconnected', text));
        }
        this.pending.clear();
    }

    // Closes the port, so that an idle worker may stop; the next request opens one again.
    disconnect() {
        const port = this.port;
        if (port) {
            this.dropPort(port, 'closed by the extension');
            this.failures = 0;
            this.retryAt = 0;
            try {
                port.disconnect();
            } catch (_) {
                // Already closed by the host.
            }
        }
    }

    async sendOnce(message) {
        try {
            return await this.runtime.sendNativeMessage(this.hostName, message);
        } catch (error) {
            const text = String(error?.message ?? error);
            this.lastError = text;
            throw new NativeError(nativeKind(text), text);
        }
    }

    viaPort(port, message) {
        const id = String(this.nextId++);
        return new Promise((resolve, reject) => {
            this.pending.set(id, {resolve, reject});
            try {
                port.postMessage({id, message});
            } catch (error) {
                this.pending.delete(id);
                reject(new NativeError('disconnected', String(error?.message ?? error)));
            }
        });
    }

    // One reply, within the bound. A request lost with its port is not sent again: the host may
    // have handed it on already, and a second copy would be a duplicate download.
    async request(message) {
        const port = this.connect();
        const attempt = port ? this.viaPort(port, message) : this.sendOnce(message);
        try {
            const reply = await withBound(attempt, this.boundMs, this.timers);
            // With the application gone the port is closed, so that an idle worker may stop;
            // the next request opens one again.
            if (port && reply?.error === 'Nesk app is not running' && this.pending.size === 0) {
                this.disconnect();
            }
            return reply;
        } catch (error) {
            // A port that never came up (no host, no access) says what a one-shot would.
            throw error.kind === 'disconnected' ? new NativeError(nativeKind(error.message), error.message) : error;
        }
    }
}

// The browser's texts for a host it cannot use, by what the user can do about them.
export function nativeKind(text) {
    if (/not found|no such native application|invalid native messaging host name/i.test(text)) return 'host-missing';
    if (/forbidden/i.test(text)) return 'forbidden';
    if (/exited/i.test(text)) return 'host-exited';
    return 'native-error';
}
