import { describe, expect, it } from 'vitest';
import { type MaybeNumber, formatChange, formatPrice, formatQuantity, formatSigned, formatSize } from './display_formats';

describe('display formats', () => {
  it.each([
    ['formatPrice', formatPrice, 10, '10.00'],
    ['formatPrice', formatPrice, -1.5, '-1.50'],
    ['formatPrice', formatPrice, 0, '0.00'],
    ['formatSize', formatSize, 0, '--'],
    ['formatSize', formatSize, 999, '999'],
    ['formatSize', formatSize, 1000, '1.0K'],
    ['formatSize', formatSize, 1500, '1.5K'],
    ['formatSize', formatSize, 999_999, '1000.0K'],
    ['formatSize', formatSize, 1_000_000, '1.00M'],
    ['formatSize', formatSize, 2.5e6, '2.50M'],
    ['formatSize', formatSize, -1500, '-1500'],
    ['formatSize', formatSize, 12.6, '13'],
    ['formatSigned', formatSigned, 0, '+0.00'],
    ['formatSigned', formatSigned, -0, '+0.00'],
    ['formatSigned', formatSigned, 1.234, '+1.23'],
    ['formatSigned', formatSigned, -2.5, '-2.50'],
    ['formatChange', formatChange, 0.5, '+0.50'],
    ['formatChange', formatChange, -0.5, '-0.50'],
    ['formatQuantity', formatQuantity, 100, '100'],
    ['formatQuantity', formatQuantity, 0.5, '0.50'],
    ['formatQuantity', formatQuantity, -100, '-100'],
    ['formatQuantity', formatQuantity, 0, '0'],
  ])('%s of %d is %s', (_name, format, value, text) => {
    expect(format(value)).toBe(text);
  });

  it.each<[string, (value: MaybeNumber) => string]>([
    ['formatPrice', formatPrice],
    ['formatSize', formatSize],
    ['formatSigned', formatSigned],
    ['formatQuantity', formatQuantity],
  ])('%s shows absent and non-finite values as --', (_name, format) => {
    for (const value of [null, undefined, Number.NaN, Number.POSITIVE_INFINITY, Number.NEGATIVE_INFINITY]) {
      expect(format(value)).toBe('--');
    }
  });
});
