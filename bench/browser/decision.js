// SPDX-License-Identifier: MIT
// Click to decision, inside the reference extension: a page clicks a download link and stamps
// the click in its URL; the browser's own decision is when downloads.onCreated arrives, the
// extension's when its decision is recorded (the host has answered). Samples alternate between
// the open port and one-shot messages.
import {CONFIG} from './e2e_config.js';
import {api, app} from './lib/app.js';
import {DEFAULT_SETTINGS, saveSettings} from './lib/settings.js';

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const created = new Map();

const asked = new Map();
api.downloads.onCreated.addListener((item) => {
    created.set(item.url, now());
});
// How long the host's answer took, to tell it from the extension's own work.
const request = app.bridge.request.bind(app.bridge);
app.bridge.request = async (message) => {
    const start = now();
    const reply = await request(message);
    if (message.action === 'download') {
        asked.set(message.url, now() - start);
    }
    return reply;
};

async function post(path, body) {
    await fetch(CONFIG.runner + path, {method: 'POST', body: JSON.stringify(body)});
}

async function sample(index, mode) {
    if (mode === 'one-shot') {
        app.bridge.connect = () => null;  // this sample goes by sendNativeMessage; the port stays
    } else {
        delete app.bridge.connect;
    }
    const name = `bench-${index}`;
    const tab = await api.tabs.create({url: `${CONFIG.site}/page/${name}?stamp=1&wait=200`});
    let decided;
    for (let waited = 0; !decided && waited < 10000; waited += 20) {
        decided = (await app.ledger.history()).find((entry) => entry.url.includes(`/file/${name}?`));
        await sleep(20);
    }
    await api.tabs.remove(tab.id).catch(() => {});
    if (!decided) {
        return {mode, error: 'no decision'};
    }
    const clicked = Number(new URL(decided.url).searchParams.get('t'));
    return {mode, outcome: decided.outcome, browser: created.get(decided.url) - clicked, host: asked.get(decided.url),
            decision: decided.at - clicked};
}

api.storage.local.get('benchStarted').then(async ({benchStarted}) => {
    if (benchStarted) {
        return;
    }
    await api.storage.local.set({benchStarted: true});
    await saveSettings(api.storage.local, DEFAULT_SETTINGS);
    const samples = [];
    for (let index = 0; index < CONFIG.samples * 2; index += 1) {
        samples.push(await sample(index, index % 2 ? 'one-shot' : 'port'));
    }
    await post('/report', {check: 'bench', samples});
    await post('/done', {});
});
