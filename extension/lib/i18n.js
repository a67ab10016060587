// SPDX-License-Identifier: MIT
// Fills a page's texts from _locales: every element with data-i18n gets that message.
import {api} from './browser.js';

export function text(name, substitutions) {
    return api.i18n.getMessage(name, substitutions) || name;
}

export function localize(root = document) {
    for (const element of root.querySelectorAll('[data-i18n]')) {
        element.textContent = text(element.dataset.i18n);
    }
    document.documentElement.lang = api.i18n.getUILanguage();
}
