// SPDX-License-Identifier: MIT
// The filters and policies, saved as they are changed.
import {api} from '../lib/browser.js';
import {localize, text} from '../lib/i18n.js';
import {loadSettings, saveSettings} from '../lib/settings.js';

const form = document.getElementById('form');

function show(settings) {
    form.enabled.checked = settings.enabled;
    form.whenNotRunning.value = settings.whenNotRunning;
    form.bypassKey.value = settings.bypassKey;
    form.excludedSites.value = settings.excludedSites.join('\n');
    form.allowTypes.value = settings.allowTypes.join('\n');
    form.denyTypes.value = settings.denyTypes.join('\n');
    form.minSizeKiB.value = Math.round(settings.minSizeBytes / 1024);
    form.sendCookies.checked = settings.sendCookies;
}

form.addEventListener('change', async () => {
    const saved = await saveSettings(api.storage.local, {
        enabled: form.enabled.checked,
        whenNotRunning: form.whenNotRunning.value,
        bypassKey: form.bypassKey.value,
        excludedSites: form.excludedSites.value,
        allowTypes: form.allowTypes.value,
        denyTypes: form.denyTypes.value,
        minSizeBytes: Number(form.minSizeKiB.value) * 1024,
        sendCookies: form.sendCookies.checked,
    });
    show(saved);
    document.getElementById('saved').textContent = text('optionsSaved');
});

localize();
loadSettings(api.storage.local).then(show);
