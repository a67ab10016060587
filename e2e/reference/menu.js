// SPDX-License-Identifier: MIT
// One real context menu: a page whose whole window is a link, shown in a headed Chromium under
// Xvfb; the runner right-clicks it and types "d" for "Download link with Nesk". Reports what
// the extension did with the link.
import {CONFIG} from './e2e_config.js';
import {api, app} from './lib/app.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function post(path, body) {
    await fetch(CONFIG.runner + path, {method: 'POST', body: JSON.stringify(body)});
}

api.storage.local.get('e2eStarted').then(async ({e2eStarted}) => {
    if (e2eStarted) {
        return;
    }
    await api.storage.local.set({e2eStarted: true});
    const url = `${CONFIG.site}/file/real-menu`;
    const [tab] = await api.tabs.query({active: true});
    await api.tabs.update(tab.id, {url: `${CONFIG.site}/menu/real-menu`});
    await sleep(1500);
    await post('/report', {check: 'menu-ready'});
    let decided;
    for (let waited = 0; !decided && waited < 20000; waited += 200) {
        decided = (await app.ledger.history()).find((entry) => entry.url === url);
        await sleep(200);
    }
    await post('/report', {check: 'real-menu', decided: decided ?? null});
    await post('/done', {});
});
