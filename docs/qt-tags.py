#!/usr/bin/env python3
"""Writes a Doxygen tag file for Qt's own classes from a qdoc index (Debian's
qtbase5-doc-html ships /usr/share/qt5/doc/qtcore/qtcore.index), so that the
manual links QIODevice, QProcess and their members into Qt's documentation
and lists what VoPtyDevice and VoProcess inherit from them.

    qt-tags.py INDEX OUTPUT
"""
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

index, output = sys.argv[1:3]
root = ET.parse(index).getroot()

KINDS = {'class': 'class', 'struct': 'struct', 'union': 'union', 'namespace': 'namespace'}


def wanted(node):
    return (node.get('status', 'active') == 'active'
            and node.get('access', 'public') in ('public', 'protected')
            and node.get('documented') == 'true')


def split_href(href):
    page, _, anchor = href.partition('#')
    return page, anchor


def arglist(fn):
    params = []
    for p in fn.findall('parameter'):
        text = p.get('type', '')
        if p.get('name'):
            text += ('' if text.endswith(('*', '&')) else ' ') + p.get('name')
        if p.get('default'):
            text += ' = ' + p.get('default')
        params.append(text)
    result = '(' + ', '.join(params) + ')'
    if fn.get('const') == 'true':
        result += ' const'
    return result


out = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>', '<tagfile>']


def member(kind, name, href, access, type_='', args='', extra=''):
    page, anchor = split_href(href)
    out.append('    <member kind="%s"%s>' % (kind, extra))
    out.append('      <type>%s</type>' % escape(type_))
    out.append('      <name>%s</name>' % escape(name))
    out.append('      <anchorfile>%s</anchorfile>' % escape(page))
    out.append('      <anchor>%s</anchor>' % escape(anchor))
    out.append('      <arglist>%s</arglist>' % escape(args))
    out.append('    </member>')


def compound(node, prefix=''):
    kind = KINDS[node.tag]
    name = prefix + node.get('name')
    href = node.get('href', '')
    if not href or not wanted(node):
        return
    out.append('  <compound kind="%s">' % kind)
    out.append('    <name>%s</name>' % escape(name))
    out.append('    <filename>%s</filename>' % escape(split_href(href)[0]))
    for base in filter(None, (b.strip() for b in node.get('bases', '').split(','))):
        out.append('    <base>%s</base>' % escape(base))
    nested = []
    for child in node:
        if child.tag in KINDS:
            nested.append(child)
            continue
        if not wanted(child) or not child.get('href'):
            continue
        protection = ' protection="%s"' % child.get('access', 'public')
        static = ' static="%s"' % ('yes' if child.get('static') == 'true' else 'no')
        if child.tag == 'function':
            meta = child.get('meta')
            mkind = {'signal': 'signal', 'slot': 'slot'}.get(meta, 'function')
            virt = {'virtual': 'virtual', 'pure': 'pure'}.get(child.get('virtual'), 'non-virtual')
            member(mkind, child.get('name'), child.get('href'), child.get('access'),
                   child.get('type', ''), arglist(child),
                   protection + static + ' virtualness="%s"' % virt)
        elif child.tag == 'enum':
            member('enumeration', child.get('name'), child.get('href'), child.get('access'),
                   extra=protection + static)
        elif child.tag == 'typedef':
            member('typedef', child.get('name'), child.get('href'), child.get('access'),
                   extra=protection + static)
    out.append('  </compound>')
    for child in nested:
        compound(child, name + '::')


for node in root.iter():
    if node.tag in ('class', 'struct', 'union') and node.get('href') and '::' not in node.get('fullname', node.get('name', '')):
        compound(node)
    elif node.tag == 'namespace' and node.get('name') == 'Qt':
        compound(node)
out.append('</tagfile>')
with open(output, 'w', encoding='utf-8') as f:
    f.write('\n'.join(out) + '\n')
