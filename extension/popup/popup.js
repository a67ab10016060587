// SPDX-License-Identifier: MIT
// The popup: whether Nesk answers, the switch, "not on this site", the last downloads and the
// media found on this tab.
import {api} from '../lib/browser.js';
import {hostname} from '../lib/filters.js';
import {localize, text} from '../lib/i18n.js';
import {appStatus, outcomeText} from '../lib/status_text.js';

const $ = (id) => document.getElementById(id);

async function render() {
    const [tab] = await api.tabs.query({active: true, currentWindow: true});
    const state = await api.runtime.sendMessage({type: 'state', tabId: tab?.id});
    const status = appStatus(state);
    $('status').textContent = status.line;
    $('status').dataset.kind = status.kind;
    $('advice').hidden = !status.advice;
    $('advice').textContent = status.advice ?? '';

    $('enabled').checked = state.settings.enabled;
    const site = hostname(tab?.url ?? '');
    const excluded = site !== '' && state.settings.excludedSites.includes(site);
    $('site').hidden = site === '';
    $('site').textContent = text(excluded ? 'siteInclude' : 'siteExclude', [site]);
    $('site').onclick = async () => {
        const others = state.settings.excludedSites.filter((pattern) => pattern !== site);
        await api.runtime.sendMessage({type: 'settings', changes: {excludedSites: excluded ? others : [...others, site]}});
        render();
    };

    $('recent').replaceChildren(...state.history.map((entry) => {
        const item = document.createElement('li');
        item.textContent = `${entry.filename || entry.url}: ${outcomeText(entry)}`;
        item.title = [entry.url, entry.reason, entry.detail].filter(Boolean).join(' · ');
        item.dataset.outcome = entry.outcome;
        return item;
    }));
    $('none').hidden = state.history.length > 0;

    const media = state.media ?? [];
    $('media').replaceChildren(...media.map((found) => {
        const item = document.createElement('li');
        const send = document.createElement('button');
        send.type = 'button';
        send.textContent = text('mediaSend');
        send.onclick = () => api.runtime.sendMessage({type: 'sendStream', tabId: tab.id, url: found.url});
        item.append(`${found.kind}: ${found.url} `, send);
        return item;
    }));
    $('no-media').hidden = media.length > 0;
}

$('enabled').addEventListener('change', async (event) => {
    await api.runtime.sendMessage({type: 'settings', changes: {enabled: event.target.checked}});
});

localize();
render();
