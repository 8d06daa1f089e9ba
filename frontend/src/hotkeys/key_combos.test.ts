import { describe, expect, it } from 'vitest';
import { comboOf, displayKey, normalizeKey } from './key_combos';

const press = (key: string, mods: { ctrl?: boolean; alt?: boolean; shift?: boolean } = {}) => ({
  key,
  ctrlKey: mods.ctrl ?? false,
  altKey: mods.alt ?? false,
  shiftKey: mods.shift ?? false,
});

describe('comboOf', () => {
  it.each([
    ['a plain letter', press('a'), 'a'],
    ['Shift with a letter', press('A', { shift: true }), 'Shift+A'],
    ['Caps Lock without Shift', press('A'), 'A'],
    ['Shift with a digit gives the shifted character alone', press('!', { shift: true }), '!'],
    ['Ctrl, Shift and 1', press('!', { ctrl: true, shift: true }), 'Ctrl+!'],
    ['Ctrl and Alt in that order', press('x', { alt: true, ctrl: true }), 'Ctrl+Alt+x'],
    ['a named key with Shift keeps no Shift', press('F1', { shift: true }), 'F1'],
    ['Shift and = gives the plus sign', press('+', { shift: true }), '+'],
    ['German layout: Shift and 7 types a slash', press('/', { shift: true }), '/'],
    ['French layout: the 1 key types an ampersand', press('&'), '&'],
    ['a letter with an accent is not A to Z', press('É', { shift: true }), 'É'],
    ['a dead key before its letter', press('Dead', { shift: true }), 'Dead'],
  ])('%s', (_, event, combo) => {
    expect(comboOf(event)).toBe(combo);
  });
});

describe('normalizeKey and displayKey', () => {
  it.each([
    // configured, lookup key, shown as
    ['Shift+1', '!', 'Shift+!'],
    ['Shift+!', '!', 'Shift+!'],
    ['Ctrl+Shift+1', 'Ctrl+!', 'Ctrl+Shift+!'],
    ['Shift+D', 'Shift+D', 'Shift+D'],
    ['Shift+c', 'Shift+c', 'Shift+c'],
    ['Shift+=', '+', 'Shift++'],
    ['Ctrl+Shift+=', 'Ctrl++', 'Ctrl+Shift++'],
    ['Shift+/', '?', 'Shift+?'],
    ['?', '?', 'Shift+?'],
    ['F5', 'F5', 'F5'],
    ['Ctrl+a', 'Ctrl+a', 'Ctrl+a'],
    ['Shift+F2', 'Shift+F2', 'Shift+F2'],
  ])('%s is looked up as %s and shown as %s', (configured, lookup, shown) => {
    expect(normalizeKey(configured)).toBe(lookup);
    expect(displayKey(normalizeKey(configured))).toBe(shown);
  });

  it('matches what comboOf makes of the same keys', () => {
    expect(normalizeKey('Ctrl+Shift+1')).toBe(comboOf(press('!', { ctrl: true, shift: true })));
    expect(normalizeKey('Shift+c')).not.toBe(comboOf(press('C', { shift: true })));
    expect(normalizeKey('Shift+C')).toBe(comboOf(press('C', { shift: true })));
  });
});
